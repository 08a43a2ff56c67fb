// ostrel-demo: local stand-ins for the content service, the version mirror, the Java runtime
// service and the sign-in chain, so the launcher can play its whole road without a network.
//
//   ostrel-demo [--port N] [--fail PATH[=TIMES]]... [--launcher-version X]
//               [--data-home DIR [--install-path DIR]]
//
// Prints the environment to export (one `export NAME='value'` line each), then "# ready", and
// serves until it is interrupted. With --data-home the launcher's state file there is pointed
// at these services.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "demo_services.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
    std::cerr << "usage: ostrel-demo [--port N] [--fail PATH[=TIMES]]... [--launcher-version X] "
                 "[--data-home DIR [--install-path DIR]]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ostrel::demo::DemoOptions options;
    options.port = 18480;
    options.files = OSTREL_DEMO_FILES;
    options.assets = OSTREL_DEMO_ASSETS;
    std::string data_home;
    std::string install_path;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--port") {
            auto v = value();
            if (!v) return usage();
            char* end = nullptr;
            long port = std::strtol(v, &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return usage();
            options.port = static_cast<int>(port);
        } else if (arg == "--fail") {
            auto v = value();
            if (!v || v[0] != '/') return usage();
            std::string spec = v;
            int times = 1;
            if (auto eq = spec.rfind('='); eq != std::string::npos) {
                times = std::atoi(spec.c_str() + eq + 1);
                spec.resize(eq);
            }
            options.failures[spec] = times;
        } else if (arg == "--launcher-version") {
            auto v = value();
            if (!v) return usage();
            options.launcher_version = std::strtod(v, nullptr);
        } else if (arg == "--data-home") {
            auto v = value();
            if (!v) return usage();
            data_home = v;
        } else if (arg == "--install-path") {
            auto v = value();
            if (!v) return usage();
            install_path = v;
        } else {
            return usage();
        }
    }

    ostrel::demo::DemoServices services(options);
    if (auto error = services.start(); !error.empty()) {
        std::cerr << "ostrel-demo: " << error << "\n";
        return 1;
    }
    if (!data_home.empty()) {
        if (install_path.empty()) install_path = data_home + "/Games/Ostrel";
        if (auto error = ostrel::demo::write_demo_state(data_home, services, install_path); !error.empty()) {
            std::cerr << "ostrel-demo: " << error << "\n";
            return 1;
        }
    }
    for (const auto& [name, value] : services.environment()) std::cout << "export " << name << "='" << value << "'\n";
    std::cout << "# ready" << std::endl;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) pause();
    services.stop();
    return 0;
}
