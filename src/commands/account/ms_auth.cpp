/*
 * Opens the Microsoft authorize page in the "ms-auth" login window and waits for its single
 * outcome on a promise and future pair. The navigation handler and the destruction handler both
 * deliver through send, which takes the promise out of the shared slot under its lock, so only the
 * first of them delivers a message and any later call finds the slot empty. await_auth_code puts
 * the promise in the slot before the window opens. ms_auth_start then trades the received code for
 * the player through exchange_auth_code.
 */
#include "commands/account/ms_auth.hpp"

#include <cstdlib>

#include "commands/account/auth.hpp"
#include "commands/dispatch/groups.hpp"
#include "config/endpoints.hpp"
#include "models/record_io.hpp"
#include "platform/encoding.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace ostrel::commands {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// The promise is moved out while the lock is held and given its value after the lock is released;
// a second send finds the optional empty and does nothing.
void send(const std::shared_ptr<AuthResultSlot>& slot, AuthMessage message) {
    std::optional<std::promise<AuthMessage>> sender;
    {
        std::lock_guard lock(slot->mutex);
        sender.swap(slot->sender);
    }
    if (sender) sender->set_value(std::move(message));
}

}  // namespace

// Trailing slashes are trimmed from the origin so that it joins "/oauth20_authorize.srf" without a
// doubled slash.
std::string ms_authorize_url() {
    std::string origin = config::endpoint(config::kMsOauthUrl);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const std::string escaped = replace_all(replace_all(config::ms_redirect_uri(), ":", "%3A"), "/", "%2F");
    return origin + "/oauth20_authorize.srf?client_id=" + config::kMsClientId +
           "&response_type=code&redirect_uri=" + escaped +
           "&scope=XboxLive.signin%20offline_access&prompt=select_account";
}

bool on_auth_navigation(const std::shared_ptr<AuthResultSlot>& slot, const std::string& redirect_uri,
                        const std::string& url) {
    // This is a plain prefix test: returning true lets the window load every URL that does not
    // begin with the redirect URI.
    if (!url.starts_with(redirect_uri)) return true;
    std::string query;
    // The query is the text after the first "?" and before any "#"; a redirect without "?" gives
    // an empty query and so "No auth code in redirect".
    if (auto q = url.find('?'); q != std::string::npos) {
        query = url.substr(q + 1);
        if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    }
    const auto pairs = platform::parse_form(query);
    AuthMessage message = std::unexpected(std::string("No auth code in redirect"));
    bool decided = false;
    // error_description is searched over all pairs first, so it wins even when a code comes before
    // it; otherwise the first "code" pair is used.
    for (const auto& [name, value] : pairs) {
        if (name == "error_description") {
            message = std::unexpected("Auth error: " + value);
            decided = true;
            break;
        }
    }
    if (!decided) {
        for (const auto& [name, value] : pairs) {
            if (name == "code") {
                message = value;
                break;
            }
        }
    }
    send(slot, std::move(message));
    return false;  // the redirect page itself is never loaded
}

void on_auth_window_destroyed(const std::shared_ptr<AuthResultSlot>& slot) {
    // Once a redirect has already sent its message, the slot is empty and this sends nothing.
    send(slot, std::unexpected(std::string("Auth window closed by user")));
}

std::chrono::milliseconds auth_timeout() {
    if (const char* v = std::getenv("OSTREL_AUTH_TIMEOUT_MS"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        // The value counts only when the whole text is digits and positive: "1500" gives 1500 ms,
        // while "15x", "0" or "-3" fall back to 300 s.
        long long ms = std::strtoll(v, &end, 10);
        if (end != nullptr && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::seconds(300);
}

std::expected<std::string, std::string> await_auth_code(const AppHandle& app, std::chrono::milliseconds timeout) {
    const std::string url = ms_authorize_url();
    // The lambdas hold shared ownership of the slot, so it stays alive for a window event that
    // comes after this function has returned.
    auto slot = std::make_shared<AuthResultSlot>();
    std::future<AuthMessage> receiver;
    {
        std::promise<AuthMessage> promise;
        receiver = promise.get_future();
        // The promise is in the slot before the window can navigate, so the first redirect always
        // finds a sender.
        slot->sender.emplace(std::move(promise));
    }
    const std::string redirect = config::ms_redirect_uri();
    if (!http::normalize_url(url)) return std::unexpected("Invalid auth URL: " + url + " is not a valid URL");

    ExternalWindowSpec spec;
    spec.label = "ms-auth";
    spec.url = url;
    spec.title = "Ostrel Launcher";
    spec.width = 500;
    spec.height = 700;
    spec.on_navigation = [slot, redirect](const std::string& u) { return on_auth_navigation(slot, redirect, u); };
    spec.on_destroyed = [slot] { on_auth_window_destroyed(slot); };
    if (auto opened = app->open_external_window(std::move(spec)); !opened)
        return std::unexpected("Failed to create auth window: " + opened.error());

    if (receiver.wait_for(timeout) != std::future_status::ready)
        return std::unexpected(std::string("Authentication timed out (5 minutes)"));
    AuthMessage message;
    try {
        // get throws future_error when the promise was destroyed without ever being given a value.
        message = receiver.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("Auth window closed without completing login"));
    }
    // An error message returns here without closing "ms-auth"; only a received code closes the
    // window.
    if (!message) return std::unexpected(message.error());
    app->close_window("ms-auth");
    return *message;
}

CommandResult ms_auth_start(const AppHandle& app) {
    auto code = await_auth_code(app, auth_timeout());
    if (!code) return std::unexpected(code.error());
    // Any error from the login window or from the exchange is passed on as its text; on success
    // the AuthResult is answered as JSON.
    auto result = exchange_auth_code(*code);
    if (!result) return std::unexpected(result.error());
    return JsonText{models::write_json(*result)};
}

std::vector<Command> sign_in_window_commands() {
    return {command("ms_auth_start", Mode::Task, ms_auth_start)};
}

}  // namespace ostrel::commands
