#pragma once
// The configuration the program is built with and the application context that start-up
// assembles from it once: identity, the main window, the page's security policy, the
// embedded page, the permission table and the default window icon.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/embedded_assets.hpp"
#include "config/permissions.hpp"

namespace ostrel::config {

struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html";  // a path inside the embedded page
    std::string title;
    double width = 800;
    double height = 600;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool maximizable = true;
    std::string background_color;  // "#rrggbb" painted until the page draws; empty: the toolkit's
};

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
    std::string text() const;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Raw RGBA pixels, rows from the top.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::vector<CspDirective> security_policy;
    bool policy_amendments_allowed = true;  // hash and nonce sources may be added to HTML files
    std::string dev_url;                    // the development server (unused by this build)
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins;  // plug-in name -> settings

    const WindowSettings* window(std::string_view label) const;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    RgbaImage default_window_icon;
    EmbeddedAssets assets;
    CommandPermissions permissions;
};

// The seedling: 32 x 32 RGBA.
RgbaImage default_window_icon();

AppContext build_app_context(EmbeddedAssets assets);

}  // namespace ostrel::config
