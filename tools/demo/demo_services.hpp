#pragma once
// Local stand-ins for every outside service the launcher talks to, on one HTTP server on
// 127.0.0.1: the content service (/api), its public file store (/files), the game's version
// mirror (/mojang, /assets, /libraries), the Fabric meta service (/v2) and maven (/maven), the
// Java runtime service (/v3, /jre) and the sign-in chain (/oauth20_*.srf, /xbl, /xsts, /mc,
// /session, /textures).
//
// Test controls, also on the server: POST /demo/fail with the body "PATH [TIMES]" makes the next
// TIMES requests of PATH (default 1) answer 503 with a body that is not JSON; GET
// /demo/requests?path=PATH answers how many requests PATH has had.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::demo {

struct DemoOptions {
    int port = 0;                        // 0: any free port
    std::filesystem::path files;         // built jars and the Java runtime archive
    std::filesystem::path assets;        // pictures and the skin
    std::map<std::string, int> failures; // path -> number of requests that fail
    double launcher_version = 2.1;       // the launcher version published for updating
};

class DemoServices {
public:
    explicit DemoServices(DemoOptions options);
    ~DemoServices();
    DemoServices(const DemoServices&) = delete;
    DemoServices& operator=(const DemoServices&) = delete;

    // Starts listening; the error text when the port cannot be taken or a file is missing.
    std::string start();
    void stop();
    int port() const;
    std::string base_url() const;

    // The environment that points the launcher at these services, in a stable order.
    std::vector<std::pair<std::string, std::string>> environment() const;

    // Makes the next `times` requests of `path` fail.
    void fail(const std::string& path, int times);
    int request_count(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Points the local state in `data_home`/com.ostrel.launcher/state.json at these services: a
// missing or unreadable file becomes fresh settings; an existing one keeps everything but the
// two service addresses. Answers an error text, or "" on success.
std::string write_demo_state(const std::filesystem::path& data_home, const DemoServices& services,
                             const std::filesystem::path& install_path);

}  // namespace ostrel::demo
