/*
 * Drives a WebKit browser for UI tests. VirtualDisplay starts Xvfb on a free display and points
 * DISPLAY at it for this process, restoring the old value when it goes. WebDriverSession::start
 * spawns WebKitWebDriver on an unused port, polls its /status until it answers, and then opens a
 * session for the given browser binary and arguments. Every other call goes through command(),
 * which sends one JSON request and returns the answer's "value" or null, recording the failure in
 * last_error_. The destructor ends the session before killing the driver.
 */
#include "support/webdriver.hpp"

#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/encoding.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"

namespace ostrel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The key under which a find-element answer holds the element's reference; click() reads the id
// from it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// JavaScript-like truthiness for script results: false, 0, "" and null are false. Arrays and
// objects are true even when empty.
bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.is_null();
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // `<=` also tries a trailing empty segment. An empty segment makes the candidate just `name`,
    // relative to the working folder, so "/a::/b" tries /a/name, name and /b/name.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

VirtualDisplay::VirtualDisplay() {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
        error_ = "Xvfb is not installed";
        return;
    }
    // A display number nobody uses: no socket and no lock file.
    int number = 0;
    // Starts at 50 plus the pid modulo 400, which spreads parallel test processes apart. For
    // example, pid 1234 gives 1234 % 400 = 34, so the search starts at 84.
    for (int n = 50 + ::getpid() % 400; n < 1000; ++n) {
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            number = n;
            break;
        }
    }
    number_ = number;
    auto display = ":" + std::to_string(number);
    // With -nolisten tcp the server listens only on the Unix socket whose file the loop below
    // waits for.
    auto pid = platform::spawn({.program = *xvfb, .args = {display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, .working_folder = {}, .search_path = false, .on_exit = nullptr});
    if (!pid) {
        error_ = "Xvfb: " + pid.error();
        return;
    }
    pid_ = *pid;
    auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket)) {
        // Gives up early when Xvfb has already exited, for example because another server took the
        // number first.
        if (Clock::now() > deadline || !platform::is_alive(pid_)) {
            error_ = "Xvfb did not start on " + display;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Saved before the override so the destructor can restore it.
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    ::setenv("DISPLAY", display.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ != 0) {
        platform::kill_process(pid_);
        // Waits at most 100 × 10 ms, that is 1 s, for the server to go.
        for (int i = 0; i < 100 && platform::is_alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // SIGKILL leaves the server's socket and lock file behind.
        std::error_code ec;
        std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number_), ec);
        std::filesystem::remove("/tmp/.X" + std::to_string(number_) + "-lock", ec);
    }
    // DISPLAY is unset when there was none before.
    if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
}

std::unique_ptr<WebDriverSession> WebDriverSession::start(const std::string& binary, const std::vector<std::string>& args,
                                                          std::string& error, std::chrono::milliseconds timeout) {
    auto driver = find_program("WebKitWebDriver");
    if (!driver) {
        error = "WebKitWebDriver is not installed";
        return nullptr;
    }
    std::unique_ptr<WebDriverSession> s(new WebDriverSession);
    s->port_ = unused_port();
    auto pid = platform::spawn({.program = *driver, .args = {"--port=" + std::to_string(s->port_)}, .working_folder = {}, .search_path = false, .on_exit = nullptr});
    if (!pid) {
        error = "WebKitWebDriver: " + pid.error();
        return nullptr;
    }
    s->driver_pid_ = *pid;

    auto deadline = Clock::now() + timeout;
    // Each probe waits at most 1 s to connect, with 50 ms between probes, until /status answers
    // 200.
    httplib::Client probe("127.0.0.1", s->port_);
    probe.set_connection_timeout(std::chrono::seconds(1));
    while (true) {
        if (auto res = probe.Get("/status"); res && res->status == 200) break;
        if (Clock::now() > deadline || !platform::is_alive(s->driver_pid_)) {
            error = "WebKitWebDriver did not answer";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The webkitgtk:browserOptions capability names the browser binary the driver starts and its
    // arguments.
    json caps{{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto value = s->command("POST", "/session", caps);
    // On failure, returning nullptr destroys s, whose destructor kills the driver; end() does
    // nothing then, since session_ is still empty.
    if (!value.is_object() || !value.contains("sessionId")) {
        error = "no session: " + s->last_error_;
        return nullptr;
    }
    s->session_ = value["sessionId"].get<std::string>();
    return s;
}

WebDriverSession::~WebDriverSession() {
    // The session is deleted while the driver still answers, and only then is the driver killed.
    end();
    if (driver_pid_ != 0) platform::kill_process(driver_pid_);
}

void WebDriverSession::end() {
    // An empty session_ means there is none or it has ended, so a second call does nothing.
    if (session_.empty()) return;
    command("DELETE", "/session/" + session_, nullptr);
    session_.clear();
}

json WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
    // Each command uses a new client with a 90 s read timeout, which allows for slow scripts.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(90));
    // Any method other than GET and DELETE is sent as POST, and a null body goes out as "{}".
    httplib::Result res = method == "GET"      ? client.Get(path)
                          : method == "DELETE" ? client.Delete(path)
                                               : client.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
    if (!res) {
        last_error_ = method + " " + path + ": " + httplib::to_string(res.error());
        return nullptr;
    }
    // Parsing does not throw; invalid JSON yields a discarded value, which is not an object and so
    // counts as a failure.
    auto answer = json::parse(res->body, nullptr, false);
    if (res->status != 200 || !answer.is_object()) {
        last_error_ = method + " " + path + ": " + std::to_string(res->status) + " " + res->body.substr(0, 400);
        return nullptr;
    }
    // An answer without "value" also returns null, the same as a failure, but leaves last_error_
    // unchanged.
    return answer.contains("value") ? answer["value"] : json(nullptr);
}

json WebDriverSession::execute(const std::string& script, const json& args) {
    return command("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

bool WebDriverSession::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Checks every 100 ms while time remains, so a zero timeout never runs the script.
    while (Clock::now() < deadline) {
        if (truthy(execute(script))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void WebDriverSession::click(const std::string& css) {
    auto found = command("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    // Returns without clicking when no element matches the selector.
    if (!found.is_object() || !found.contains(kElementKey)) return;
    command("POST", "/session/" + session_ + "/element/" + found[kElementKey].get<std::string>() + "/click", json::object());
}

std::string WebDriverSession::screenshot_png() {
    auto value = command("GET", "/session/" + session_ + "/screenshot", nullptr);
    if (!value.is_string()) return {};
    auto bytes = platform::base64_decode(value.get<std::string>());
    // Any failure, of the request or of the decoding, gives an empty string.
    return bytes ? *bytes : std::string{};
}

}  // namespace ostrel::test
