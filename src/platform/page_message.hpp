#pragma once
// The messages the page's bridge posts to the native side. The bridge writes each one from
// texts, the launch's token first:
//
//   {"token":"<token>","name":<command name>,"args":<arguments>}
//
// Any frame can post to the message handler, so a message is measured before it is read, its
// token is compared before anything is parsed, and it is parsed with the record reader's nesting
// limit (128), so no message is ever walked or copied deeper than that.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::platform {

// The largest message the bridge takes, in bytes of its UTF-8 text. The page's largest argument
// is the local state of save_local_state (settings, installed games, the account's tokens):
// a few kilobytes, some tens with a long list of games.
inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;

// The error for a message over the limit.
std::string page_message_too_large();

// The error for a message that is not the bridge's (no token, or another one).
inline constexpr const char* kPageMessageRefused = "refused";

struct PageMessage {
    std::string name;
    nlohmann::json args;  // an object unless the page sent something else; {} when left out
};

// Reads one message. Errors: page_message_too_large(), kPageMessageRefused, or
// "the message is not valid: {reader's error}" (bad JSON, nesting past the limit, no name).
std::expected<PageMessage, std::string> read_page_message(std::string_view text, std::string_view token);

}  // namespace ostrel::platform
