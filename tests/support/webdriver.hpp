#pragma once
// Driving the launcher's real window: a virtual X display (Xvfb) and a W3C WebDriver session
// through WebKitWebDriver, which starts the program with `--automation` and keeps the page the
// program loaded. Used by the window's end-to-end test and the start-up benchmark.
//
//   VirtualDisplay display;            // sets DISPLAY for everything started afterwards
//   auto session = WebDriverSession::start(OSTREL_LAUNCHER_PATH, {"--automation"});
//   session->wait_for("return document.querySelectorAll('[data-game]').length > 0");
//   session->click("#play");
//   write_file("shot.png", session->screenshot_png());

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::test {

// The full path of a program found in PATH, or nothing.
std::optional<std::string> find_program(const std::string& name);

// An Xvfb server on a free display number; DISPLAY points at it while the object lives.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    // Empty when the server runs, else why not.
    const std::string& error() const { return error_; }

private:
    std::uint32_t pid_ = 0;
    int number_ = -1;
    std::string error_;
    std::optional<std::string> saved_display_;
};

class WebDriverSession {
public:
    // Starts WebKitWebDriver on a free port, then a session that runs `binary` with `args`.
    // The error text when either does not come up within `timeout`.
    static std::unique_ptr<WebDriverSession> start(const std::string& binary, const std::vector<std::string>& args,
                                                   std::string& error,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~WebDriverSession();  // ends the session (which closes the program) and the driver
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // Runs `script` in the page (a function body; `arguments` holds `args`) and gives its value.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Polls `script` until it returns a truthy value; false when `timeout` passes first.
    bool wait_for(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Clicks the first element that matches the CSS selector, as the user would.
    void click(const std::string& css);
    // The window as a PNG file's bytes.
    std::string screenshot_png();
    // Ends the session now (the program closes); the destructor then only stops the driver.
    void end();
    // The last WebDriver failure, for messages.
    const std::string& last_error() const { return last_error_; }

private:
    WebDriverSession() = default;
    nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body);

    std::uint32_t driver_pid_ = 0;
    int port_ = 0;
    std::string session_;
    std::string last_error_;
};

}  // namespace ostrel::test
