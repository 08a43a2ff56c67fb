// The login window's outcome: redirect handling, the window's destruction, the one-shot slot
// and the time-out, with a shell that plays the window's part.

#include <gtest/gtest.h>

#include <thread>

#include "commands/account/ms_auth.hpp"
#include "config/endpoints.hpp"
#include "platform/headless/headless_shell.hpp"

using namespace ostrel;
using namespace ostrel::commands;

namespace {

// Plays the login window: when it is opened, `script` runs on another thread with the window's description.
class LoginShell : public platform::HeadlessShell {
public:
    // Runs on the player thread with the stored spec; when empty, no thread starts and the window
    // never reports anything.
    std::function<void(ExternalWindowSpec&)> script;
    // Holds the last window description, so a test can read its fields and fire its callbacks
    // after the wait returns.
    std::optional<ExternalWindowSpec> spec;
    // Records each label passed to close_window, in order.
    std::vector<std::string> closed;
    std::thread player;
    // When set, the next open fails with a label-clash message before anything is stored.
    bool refuse = false;

    // Joining here stops the player thread from outliving the shell and the spec it refers to.
    ~LoginShell() override {
        if (player.joinable()) player.join();
    }
    std::expected<void, std::string> open_external_window(ExternalWindowSpec s) override {
        if (refuse) return std::unexpected(std::string("a window with label `ms-auth` already exists"));
        spec = std::move(s);
        // The thread gets the stored spec, not the moved-from argument, so it calls the callbacks
        // that await_auth_code installed.
        if (script) player = std::thread([this] { script(*spec); });
        return {};
    }
    void close_window(std::string_view label) override { closed.emplace_back(label); }
};

// Builds a slot whose sender holds a fresh promise and hands back its future, so a test can see
// what, if anything, the navigation handlers send.
std::shared_ptr<AuthResultSlot> fresh_slot(std::future<AuthMessage>& receiver) {
    auto slot = std::make_shared<AuthResultSlot>();
    std::promise<AuthMessage> p;
    receiver = p.get_future();
    slot->sender.emplace(std::move(p));
    return slot;
}

const std::string kRedirect = "https://login.example/oauth20_desktop.srf";

}  // namespace

TEST(MsAuth, AuthorizeUrl) {
    // Both the redirect URI and the authorize URL take their base from this variable. The
    // environment is process-wide, so each test that sets it unsets it at the end.
    setenv("OSTREL_MS_OAUTH_URL", "https://login.example", 1);
    EXPECT_EQ(ostrel::config::ms_redirect_uri(), kRedirect);
    const auto url = ms_authorize_url();
    EXPECT_TRUE(url.starts_with("https://login.example/oauth20_authorize.srf?client_id=")) << url;
    // The redirect URI is percent-encoded inside the query, and the space in the scope becomes
    // %20.
    EXPECT_TRUE(url.ends_with("&response_type=code&redirect_uri=https%3A%2F%2Flogin.example%2Foauth20_desktop.srf"
                              "&scope=XboxLive.signin%20offline_access&prompt=select_account"))
        << url;
    unsetenv("OSTREL_MS_OAUTH_URL");
}

TEST(MsAuth, RedirectDecidesTheMessage) {
    struct Case {
        std::string url;
        AuthMessage expected;
    };
    // A false return means the navigation is cancelled. error_description wins over code in either
    // order, with + and % decoded. error alone, or no query, gives "No auth code in redirect". The
    // code is percent-decoded, and only the first code counts, even when it is empty.
    for (const auto& c : std::vector<Case>{
             {kRedirect + "?code=M.abc%3D&state=1", "M.abc="},
             {kRedirect + "?error=access_denied&error_description=The+user+has+denied%21",
              std::unexpected("Auth error: The user has denied!")},
             {kRedirect + "?code=x&error_description=late", std::unexpected("Auth error: late")},
             {kRedirect + "?error_description=first&code=x", std::unexpected("Auth error: first")},
             {kRedirect + "?error=only", std::unexpected("No auth code in redirect")},
             {kRedirect, std::unexpected("No auth code in redirect")},
             {kRedirect + "?code=&code=second", ""},
         }) {
        std::future<AuthMessage> receiver;
        auto slot = fresh_slot(receiver);
        EXPECT_FALSE(on_auth_navigation(slot, kRedirect, c.url)) << c.url;
        EXPECT_EQ(receiver.get(), c.expected) << c.url;
        // Later redirects and the destruction are cancelled / silent.
        EXPECT_FALSE(on_auth_navigation(slot, kRedirect, kRedirect + "?code=again"));
        on_auth_window_destroyed(slot);
    }
}

TEST(MsAuth, OtherNavigationsProceed) {
    std::future<AuthMessage> receiver;
    auto slot = fresh_slot(receiver);
    // Only a URL starting with the exact redirect is caught. Another page, the redirect inside a
    // query, a host in other case and a shortened path all proceed.
    for (std::string url : {"https://login.example/oauth20_authorize.srf?x=1",
                            "https://other.example/?next=https://login.example/oauth20_desktop.srf?code=1",
                            "https://LOGIN.example/oauth20_desktop.srf?code=1", "https://login.example/oauth20_desktop.sr"})
        EXPECT_TRUE(on_auth_navigation(slot, kRedirect, url)) << url;
    // No message may be sent while navigations merely proceed.
    EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    on_auth_window_destroyed(slot);
    // Destruction before any redirect sends the closed-by-user error.
    EXPECT_EQ(receiver.get(), AuthMessage(std::unexpected("Auth window closed by user")));
}

TEST(MsAuth, CodeClosesTheWindow) {
    setenv("OSTREL_MS_OAUTH_URL", "https://login.example", 1);
    auto shell = std::make_shared<LoginShell>();
    // The script runs on the player thread while await_auth_code waits: the first page proceeds,
    // and the redirect is cancelled and delivers the code.
    shell->script = [](ExternalWindowSpec& s) {
        EXPECT_TRUE(s.on_navigation("https://login.example/some/login/page"));
        EXPECT_FALSE(s.on_navigation(kRedirect + "?code=C0DE"));
        s.on_destroyed();  // the close that follows sends nothing
    };
    auto code = await_auth_code(shell, std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, "C0DE");
    EXPECT_EQ(shell->spec->label, "ms-auth");
    EXPECT_EQ(shell->spec->title, "Ostrel Launcher");
    EXPECT_EQ(shell->spec->width, 500);
    EXPECT_EQ(shell->spec->height, 700);
    EXPECT_EQ(shell->spec->url, ms_authorize_url());
    // After a code arrives, the window is closed exactly once, by its label.
    EXPECT_EQ(shell->closed, std::vector<std::string>{"ms-auth"});
    unsetenv("OSTREL_MS_OAUTH_URL");
}

TEST(MsAuth, FailuresLeaveTheWindowAlone) {
    setenv("OSTREL_MS_OAUTH_URL", "https://login.example", 1);
    {
        auto shell = std::make_shared<LoginShell>();
        shell->script = [](ExternalWindowSpec& s) { s.on_navigation(kRedirect + "?error_description=Nope"); };
        EXPECT_EQ(await_auth_code(shell, std::chrono::seconds(10)).error(), "Auth error: Nope");
        // An error message leaves the window open: close_window is never called.
        EXPECT_TRUE(shell->closed.empty());
    }
    {
        auto shell = std::make_shared<LoginShell>();
        shell->script = [](ExternalWindowSpec& s) { s.on_destroyed(); };
        EXPECT_EQ(await_auth_code(shell, std::chrono::seconds(10)).error(), "Auth window closed by user");
    }
    {
        auto shell = std::make_shared<LoginShell>();
        // A 50 ms wait with no script ends in the timeout error, whose text does not depend on the
        // duration passed.
        EXPECT_EQ(await_auth_code(shell, std::chrono::milliseconds(50)).error(), "Authentication timed out (5 minutes)");
        EXPECT_TRUE(shell->closed.empty());
        // The stale window's redirect is still cancelled and goes nowhere.
        EXPECT_FALSE(shell->spec->on_navigation(kRedirect + "?code=late"));
    }
    {
        auto shell = std::make_shared<LoginShell>();
        // The shell's refusal text is passed on after a fixed prefix.
        shell->refuse = true;
        EXPECT_EQ(await_auth_code(shell, std::chrono::seconds(1)).error(),
                  "Failed to create auth window: a window with label `ms-auth` already exists");
    }
    unsetenv("OSTREL_MS_OAUTH_URL");
}

TEST(MsAuth, HeadlessShellHasNoWindow) {
    auto shell = std::make_shared<platform::HeadlessShell>();
    // The plain headless shell cannot open windows, so the wait fails at once with its text after
    // the same prefix.
    EXPECT_EQ(await_auth_code(shell, std::chrono::seconds(1)).error(),
              std::string("Failed to create auth window: ") + kNoWindowsText);
}

TEST(MsAuth, TimeoutSetting) {
    unsetenv("OSTREL_AUTH_TIMEOUT_MS");
    // Unset or non-numeric values give 300 seconds, and a number is read as milliseconds.
    EXPECT_EQ(auth_timeout(), std::chrono::seconds(300));
    setenv("OSTREL_AUTH_TIMEOUT_MS", "250", 1);
    EXPECT_EQ(auth_timeout(), std::chrono::milliseconds(250));
    setenv("OSTREL_AUTH_TIMEOUT_MS", "x", 1);
    EXPECT_EQ(auth_timeout(), std::chrono::seconds(300));
    unsetenv("OSTREL_AUTH_TIMEOUT_MS");
}
