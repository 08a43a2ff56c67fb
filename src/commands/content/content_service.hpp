#pragma once
// What the commands that read the maker's content service share: the GET, the text for an
// unreadable body, the arguments of the localised queries.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/dispatch/dispatcher.hpp"
#include "models/records.hpp"
#include "platform/http.hpp"

namespace ostrel::commands {

// What the page sees for every body that does not read as the expected JSON.
inline constexpr std::string_view kBodyDecodeError = http::kBrokenBodyText;

// The arguments of the queries that answer localised records with file-store pictures.
struct ContentArgs {
    std::string api_base;
    std::string lang;
    std::string r2_public_url;
    static constexpr auto fields() {
        return std::tuple{arg<&ContentArgs::api_base>("apiBase"), arg<&ContentArgs::lang>("lang"),
                          arg<&ContentArgs::r2_public_url>("r2PublicUrl")};
    }
};

// One GET for `url` with a fresh client: no header of our own, the status not looked at, the
// body whole in memory (up to the client's cap). Errors are the HTTP client's texts.
std::expected<http::Response, http::Error> get_content(const std::string& url);

}  // namespace ostrel::commands
