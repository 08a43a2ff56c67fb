#include "app/setup.hpp"

#include <cstdio>

#include "app/drag_band.hpp"
#include "app/tray.hpp"

namespace ostrel::app {

std::expected<void, std::string> setup(const AppHandle& app, const config::AppContext& context) {
    // The launcher is usable without its tray icon: a tray that cannot be made is reported.
    if (auto tray = create_tray(app, context.default_window_icon); !tray)
        std::fprintf(stderr, "the tray icon is not available: %s\n", tray.error().c_str());
    if (!app->has_window("main")) return {};
    auto installed = app->set_hit_test("main", drag_band_hit_test);
    if (!installed) std::fprintf(stderr, "Failed to get HWND: %s\n", installed.error().c_str());
    return {};
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
    bring_main_window_back(app);
}

}  // namespace ostrel::app
