// The application context: identity, the main window, the default icon, the security policy
// and the page's permission table with the opener's URL scope.

#include <gtest/gtest.h>

#include "config/app_config.hpp"

using namespace ostrel::config;

namespace {

// Builds the context once from the embedded assets and hands every test in this file the same
// object; the function-local static delays the build until the first call.
const AppContext& context() {
    static const AppContext c = build_app_context(EmbeddedAssets());
    return c;
}

// A call whose two labels are main, whose local flag is true and whose URL is the app's own page;
// it is the one origin that every grant in the table accepts.
CallOrigin main_local() { return {"main", "main", true, "app://localhost/index.html"}; }

}  // namespace

// Pins the identity strings, the single window's size and flags, and the package data. For the
// updater, only the key's length and the endpoint's tail are checked, not their whole text.
TEST(AppConfig, IdentityWindowAndPackage) {
    const auto& c = context();
    EXPECT_EQ(c.config.product_name, "Ostrel Launcher");
    EXPECT_EQ(c.config.version, "2.1.0");
    EXPECT_EQ(c.config.identifier, "com.ostrel.launcher");
    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& w = c.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Ostrel Launcher");
    EXPECT_EQ(w.width, 1100);
    EXPECT_EQ(w.height, 680);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.maximizable);
    EXPECT_EQ(c.package.version.text(), "2.1.0");
    EXPECT_EQ(c.package.authors, "Ostrel");
    EXPECT_EQ(c.package.description, "Ostrel Game Launcher");
    EXPECT_EQ(c.package.package_name, "ostrel-launcher");
    EXPECT_EQ(c.config.bundle_icons.front(), "icons/32x32.png");
    const auto& updater = c.config.plugins.at("updater");
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().ends_with("/api/launcher/version"));
}

// Pixels are RGBA, four bytes each, so 32 × 32 × 4 gives the 4096 asserted first. Byte 3 is alpha.
// A pixel counts as green when it is fully opaque and its green byte is larger than both red and
// blue.
TEST(AppConfig, DefaultIconIsA32By32Seedling) {
    const auto& icon = context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    int transparent = 0, greenish = 0;
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        if (icon.rgba[i + 3] == 0) ++transparent;
        if (icon.rgba[i + 3] == 255 && icon.rgba[i + 1] > icon.rgba[i] && icon.rgba[i + 1] > icon.rgba[i + 2]) ++greenish;
    }
    EXPECT_EQ(transparent, 733);
    EXPECT_GT(greenish, 100);
}

// The expected text shows the directives joined by "; " and the given hashes placed after 'self'
// in script-src, in the order they were passed.
TEST(AppConfig, SecurityPolicyWithScriptHashes) {
    const auto& policy = context().config.security_policy;
    EXPECT_EQ(policy_text(policy, {"'sha256-a'", "'sha256-b'"}),
              "default-src 'self' ipc: http://ipc.localhost; script-src 'self' 'sha256-a' 'sha256-b'; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' asset: https: data: blob:; "
              "connect-src ipc: http://ipc.localhost https: http:; font-src 'self' data:");
}

TEST(Permissions, TableHolds102GrantsForMainAndLocalOnly) {
    const auto& p = context().permissions;
    EXPECT_FALSE(p.app_commands_looked_up);
    EXPECT_EQ(p.allowed.size(), 102u);
    EXPECT_TRUE(p.denied.empty());
    std::map<std::string, int> per_plugin;
    for (const auto& [name, grants] : p.allowed) {
        ASSERT_TRUE(name.starts_with("plugin:")) << name;
        // The plugin name is the text between the 7-character prefix and the bar. For
        // plugin:menu|new, find gives 11, so substr takes 4 characters: menu.
        per_plugin[name.substr(7, name.find('|') - 7)]++;
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].context, ExecutionContext::Local);
        EXPECT_EQ(grants[0].window_labels, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webview_labels.empty());
        // Every grant is refused from another window and from remote content.
        EXPECT_FALSE(check_plugin_command(p, name, {"ms-auth", "ms-auth", true, ""}).has_value()) << name;
        EXPECT_FALSE(check_plugin_command(p, name, {"main", "main", false, "https://x.example/"}).has_value()) << name;
        EXPECT_TRUE(check_plugin_command(p, name, main_local()).has_value()) << name;
    }
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7}, {"dialog", 5}, {"event", 4}, {"image", 5},
                                                      {"menu", 22}, {"opener", 2}, {"path", 8}, {"resources", 1},
                                                      {"tray", 11}, {"webview", 4}, {"window", 33}}));
}

// Commands missing from the table, a trailing blank, a missing bar and an empty command all get
// the same message naming the exact input. The plain close command passes, which shows that the
// blank alone caused the refusal.
TEST(Permissions, RefusalsNameTheCommand) {
    const auto& p = context().permissions;
    for (std::string name : {"plugin:window|set_size", "plugin:window|set_fullscreen", "plugin:window|unmaximize",
                             "plugin:opener|open_path", "plugin:fs|read_file", "plugin:window|close ",
                             "plugin:window", "plugin:"}) {
        auto r = check_plugin_command(p, name, main_local());
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "Command " + name + " not allowed by ACL");
    }
    EXPECT_TRUE(check_plugin_command(p, "plugin:window|close", main_local()).has_value());
    EXPECT_TRUE(is_plugin_command("plugin:window|close"));
    EXPECT_FALSE(is_plugin_command("get_total_memory"));
}

// http and https URLs with any rest pass, as do mailto and tel, when no app is named. Other
// schemes, a bare host and an upper-case scheme are refused. When an app is named, the message
// ends with " with <app>".
TEST(Permissions, OpenerUrlScope) {
    const auto& p = context().permissions;
    for (std::string url : {"https://ostrel.net/a?b#c", "http://x", "mailto:", "mailto:a@b.c", "tel:+886"})
        EXPECT_TRUE(check_open_url(p, url, std::nullopt).has_value()) << url;
    struct Case {
        std::string url;
        std::optional<std::string> with;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
             {"ftp://x", std::nullopt, "Not allowed to open url ftp://x"},
             {"ostrel.net", std::nullopt, "Not allowed to open url ostrel.net"},
             {"HTTPS://x", std::nullopt, "Not allowed to open url HTTPS://x"},
             {"javascript:alert(1)", "firefox", "Not allowed to open url javascript:alert(1) with firefox"},
         }) {
        auto r = check_open_url(p, c.url, c.with);
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(Permissions, WildcardMatch) {
    EXPECT_TRUE(wildcard_match("main", "main"));
    EXPECT_FALSE(wildcard_match("main", "main2"));
    EXPECT_FALSE(wildcard_match("main", "mai"));
    EXPECT_TRUE(wildcard_match("*", ""));
    EXPECT_TRUE(wildcard_match("a*b*c", "aXXbYbc"));
    EXPECT_FALSE(wildcard_match("a*b*c", "aXXbYb"));
    EXPECT_TRUE(wildcard_match("http://*", "http://"));
}
