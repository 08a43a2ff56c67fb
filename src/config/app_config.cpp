/*
 * Assembles the application context that start-up uses: a fixed identity and version, the single
 * main window, the page's content security policy, plug-in settings, the embedded page and the
 * permission table. The default window icon is drawn at run time from a character grid, each
 * character picking one RGBA colour. AppConfig::window looks a window up by label, and
 * SemanticVersion::text formats a version as dotted numbers. build_app_context takes the embedded
 * assets by value and moves them into the context.
 */
#include "config/app_config.hpp"

#include "config/identity.hpp"

namespace ostrel::config {

// Plain dotted numbers with no padding or suffix, so {2, 1, 0} gives "2.1.0".
std::string SemanticVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Linear search by exact label; if labels repeat, the first one wins, and nullptr means none
// matched. The pointer points into `windows`, so it holds only while that vector is left
// unchanged.
const WindowSettings* AppConfig::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

namespace {

// One character per pixel: "." transparent, d dark leaf edge, g leaf, s stem, b soil.
constexpr const char* kSeedling[32] = {
    "................................",
    "................................",
    ".....................ddddd......",
    "...................ddggggdd.....",
    "..................ddgggggd......",
    "................dggggggggd......",
    "...............dggggggggggd.....",
    "..ddd..........dgggggggggd......",
    "..dgggdd......dgggggggdd........",
    "..dgggggdd....dggggggd..........",
    "...dggggggd...dggggdd...........",
    "...dgggggggd..dgggd.............",
    "....dgggggggd.dggd..............",
    ".....ddgggggdsdd................",
    ".......ddddgdsd.................",
    "............dsss................",
    ".............sss................",
    ".............sss................",
    ".............sss................",
    ".............sss................",
    ".............sss................",
    ".............sss................",
    ".............sss................",
    ".............sss................",
    "..........bbbssbbb..............",
    ".......bbbbbbbbbbbbbbb..........",
    ".....bbbbbbbbbbbbbbbbbbb........",
    "....bbbbbbbbbbbbbbbbbbbbbb......",
    ".....bbbbbbbbbbbbbbbbbbbb.......",
    "......bbbbbbbbbbbbbbbbbb........",
    "..........bbbbbbbbbbb...........",
    "................................",
};

}  // namespace

// Each of the 32 rows yields 32 pixels of 4 bytes, top row first, so `rgba` ends with 32 * 32 * 4
// = 4096 bytes, matching width and height. Each row string must have at least 32 characters,
// because row[x] is read for x up to 31.
RgbaImage default_window_icon() {
    RgbaImage image;
    image.width = 32;
    image.height = 32;
    image.rgba.reserve(32 * 32 * 4);
    for (const char* row : kSeedling) {
        for (int x = 0; x < 32; ++x) {
            // Every pixel starts as all zero bytes, which is transparent. Any character other than
            // d, g, s or b, including ".", leaves it that way.
            std::uint8_t px[4] = {0, 0, 0, 0};
            switch (row[x]) {
                case 'd': px[0] = 0x2e; px[1] = 0x7d; px[2] = 0x32; px[3] = 0xff; break;
                case 'g': px[0] = 0x66; px[1] = 0xbb; px[2] = 0x6a; px[3] = 0xff; break;
                case 's': px[0] = 0x55; px[1] = 0x8b; px[2] = 0x2f; px[3] = 0xff; break;
                case 'b': px[0] = 0x79; px[1] = 0x55; px[2] = 0x48; px[3] = 0xff; break;
                default: break;
            }
            // Transparent pixels are appended too, so pixel (x, y) always starts at byte (y * 32 +
            // x) * 4.
            image.rgba.insert(image.rgba.end(), px, px + 4);
        }
    }
    return image;
}

AppContext build_app_context(EmbeddedAssets assets) {
    AppContext context;
    AppConfig& c = context.config;
    c.product_name = "Ostrel Launcher";
    // This text and the numbers in context.package below are written separately; they agree only
    // because both say 2.1.0.
    c.version = "2.1.0";
    c.identifier = kAppIdentifier;

    WindowSettings main;
    main.label = "main";
    main.url = "index.html";
    // The title takes the product name as set above.
    main.title = c.product_name;
    main.width = 1100;
    main.height = 680;
    main.center = true;
    main.resizable = false;
    main.decorations = false;
    main.background_color = "#15171c";  // the page's own background (ui/src/style.css, --surface)
    // `main` is copied into the list, so changing it afterwards would not reach the config.
    c.windows.push_back(main);

    // The page's own channel to the native side is the script message handler; the policy still
    // names the IPC scheme and its http form beside it.
    const std::string ipc_origin = "http://ipc.localhost";
    // The order is kept when the header is built: policy_text joins the directives in this order
    // and adds hash sources only to the ones named exactly "script-src" and "style-src".
    c.security_policy = {
        {"default-src", {"'self'", "ipc:", ipc_origin}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "asset:", "https:", "data:", "blob:"}},
        {"connect-src", {"ipc:", ipc_origin, "https:", "http:"}},
        {"font-src", {"'self'", "data:"}},
    };
    c.policy_amendments_allowed = true;
    c.dev_url = "http://localhost:5174/";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                      "icons/icon.icns"};
    // Starts as an empty JSON object so that the updater entry below becomes a key of an object.
    c.plugins = nlohmann::json::object();
    c.plugins["updater"] = {
        {"endpoints", nlohmann::json::array({"https://updates.ostrel.invalid/api/launcher/version"})},
        {"pubkey", "T3N0cmVsIExhdW5jaGVyIHVwZGF0ZSBzaWduaW5nIGtleSBwbGFjZWhvbGRlcjogbm90IHJlYWQgYnkgdGhlIHByb2dyYW0gYXQgcnVuIHRpbWUuIE9zdHJlbCBMYXVuY2hlciAyLjEuMCAuLi4uLg=="},
    };

    // The package name repeats the product name, and its version is the numeric form of the
    // version text above.
    context.package = {c.product_name, {2, 1, 0}, "Ostrel", "Ostrel Game Launcher", "ostrel-launcher"};
    context.default_window_icon = default_window_icon();
    // The caller's assets are moved in; the context owns them from here on.
    context.assets = std::move(assets);
    context.permissions = build_command_permissions();
    return context;
}

}  // namespace ostrel::config
