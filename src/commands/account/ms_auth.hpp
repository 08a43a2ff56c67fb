#pragma once
// Interactive Microsoft sign-in in a login window "ms-auth": the authorize page is shown, the
// redirect with the code (or an error) is caught before it loads, and the code is exchanged.

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatch/dispatcher.hpp"
#include "platform/shell.hpp"

namespace ostrel::commands {

// The one message of a sign-in: the code, or an error text.
using AuthMessage = std::expected<std::string, std::string>;

// The sending end of the one-shot channel under a lock; whoever takes it sends the one message.
struct AuthResultSlot {
    std::mutex mutex;
    std::optional<std::promise<AuthMessage>> sender;
};

// The authorize URL of the login window (the Microsoft account host of OSTREL_MS_OAUTH_URL).
std::string ms_authorize_url();

// The navigation handler: lets every URL through that does not begin with `redirect_uri`;
// a redirect sends "Auth error: {}", the code, or "No auth code in redirect", and is cancelled.
bool on_auth_navigation(const std::shared_ptr<AuthResultSlot>& slot, const std::string& redirect_uri,
                        const std::string& url);
// The window's destruction: sends "Auth window closed by user" unless a message went already.
void on_auth_window_destroyed(const std::shared_ptr<AuthResultSlot>& slot);

// The time the command waits for the login: 300 s, or OSTREL_AUTH_TIMEOUT_MS when set (tests).
std::chrono::milliseconds auth_timeout();

// Opens the login window and waits for its outcome; on a code the window is closed and the
// code is returned. Errors are the command's texts.
std::expected<std::string, std::string> await_auth_code(const AppHandle& app, std::chrono::milliseconds timeout);

// ms_auth_start: the login window, then the code exchange and the game-services chain.
CommandResult ms_auth_start(const AppHandle& app);

}  // namespace ostrel::commands
