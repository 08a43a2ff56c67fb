#pragma once
// What the tests and benchmarks of the real window need: a private X display (Xvfb) and session
// bus for this test process, child processes with their own environment, and a small W3C
// WebDriver client for WebKitWebDriver, which starts the program with `--automation`.
//
//   require_desktop(desktop);            // in SetUp: fails the test at once when one cannot be made
//   WebDriver wd(OSTREL_LAUNCHER_PATH, {"--automation"}, desktop->env(home));
//   wd.wait_for("return document.querySelectorAll('[data-game]').length > 0");
//   wd.click("#play");
//   write_file("shot.png", wd.screenshot_png());

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/image.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

struct _XDisplay;  // Xlib's connection, opaque here

namespace ostrel::test {

using Env = std::map<std::string, std::string>;

// A program's arguments and this process's environment with `env` added (or replacing), in the
// form execve takes them; the pointers stay valid as long as the object.
struct ExecArgs {
    ExecArgs(const std::vector<std::string>& args, const Env& env);
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;
    std::vector<std::string> strings;
    std::vector<char*> argv, envp;
};

// The full path of a program found in PATH, or nothing.
std::optional<std::string> find_program(const std::string& name);

// A child process; killed (SIGKILL) and reaped when the object goes, unless it has ended.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const Env& env, const std::string& output_file = "/dev/null");
    // Starts `argv` with its standard output on the descriptor `output_fd`.
    Child(const std::vector<std::string>& argv, const Env& env, int output_fd);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // The exit status (or 128 + signal), or nothing when it has not ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void terminate();  // SIGTERM, then reaped

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end; its standard output. Like Child, throws when the program is not found.
std::string run_capture(const std::vector<std::string>& argv, const Env& env = {}, int* exit_code = nullptr);

// The display and bus of this test process, made on first use; nullptr when they cannot be made
// here, and then `failure()` says what is missing or did not start.
class Desktop {
public:
    static Desktop* get();
    static const std::string& failure();
    const std::string& display() const { return display_; }
    const std::string& bus() const { return bus_; }
    // The environment for a program on this desktop, with its own runtime and data folders.
    Env env(const std::string& home) const;

private:
    Child xvfb_;
    TempDir bus_folder_;  // holds the bus's socket; removed after the bus has ended
    Child dbus_;
    std::string display_;
    std::string bus_;
};

// Whether this machine opted out of the window tests (OSTREL_SKIP_WINDOW_TESTS=1). The test command
// never sets it.
bool window_tests_opted_out();

// For a window test's SetUp: sets `desktop`, having checked every program the window tests drive
// (Xvfb, dbus-daemon, WebKitWebDriver, xdotool, gdbus). Skips the test only when the machine opted
// out; otherwise a fatal failure naming what is missing, and `desktop` stays nullptr.
void require_desktop(Desktop*& desktop);

// The sanitizer options (this process's, if any) with the reports of a sanitizer build's program
// (addresses, undefined behaviour, leaks, threads) going to files in `home`, and the system
// libraries' own leaks left out (system-leaks.supp); Desktop::env(home) holds them. A program's
// standard error does not serve: the driver between a test and the launcher drops it.
Env sanitizer_log_env(const std::string& home);

// The value of `name` in the environment process `pid` was started with, or nothing when it has
// none (or is gone). What a process set in its own environment later does not show here.
std::optional<std::string> environment_value(pid_t pid, const std::string& name);

// For a window test's TearDown: a failure with the text of every sanitizer report that a program
// started with Desktop::env(home) or sanitizer_log_env(home) wrote. Programs that are still
// running have not written their leak reports yet: end them first.
void expect_no_sanitizer_reports(const std::string& home);

// A point on the screen, in pixels from the top left corner of the root window.
struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// Real pointer input (XTEST, through xdotool) on the desktop of `env`, as a person's mouse gives it:
// it passes the window system and the toolkit, unlike WebDriver's element clicks.
void pointer_click(const Env& env, ScreenPoint at);
// Presses button 1 at `from`, moves in `steps` steps to `to` and releases it there.
void pointer_drag(const Env& env, ScreenPoint from, ScreenPoint to, int steps = 10);

// The windows with exactly this title (only the mapped ones when `only_visible`), as X ids.
std::vector<unsigned long> find_windows(const Env& env, const std::string& title, bool only_visible = true);

// Direct X11 access for what neither WebDriver nor xdotool shows: a window's pixels as the screen
// has them, the requests to minimise a window (sent to the window manager, which Xvfb lacks, so
// nothing else records them), and the system-tray selection that a tray host owns.
class XSession {
public:
    explicit XSession(const std::string& display);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    bool ok() const { return display_ != nullptr; }

    // The window's pixels (A = 255), or nothing while it is not mapped.
    std::optional<platform::RgbaImage> capture(unsigned long window);
    // The whole screen's pixels, with every window on it (popup menus included).
    std::optional<platform::RgbaImage> capture_screen();
    // Whether a request to minimise `window` has come since this session began.
    bool minimise_requested(unsigned long window);
    // Takes (or gives back) the system-tray selection of screen 0, as a tray host does.
    bool own_tray_selection();
    void release_tray_selection();

private:
    ::_XDisplay* display_ = nullptr;
    unsigned long tray_owner_ = 0;
    std::vector<unsigned long> minimised_;
};

// A WebDriver session on WebKitWebDriver that starts `binary` with `args`.
class WebDriver {
public:
    WebDriver(const std::string& binary, const std::vector<std::string>& args, const Env& env);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;
    bool ok() const { return !session_.empty(); }
    // When the session was asked for, the driver already up: the driver then starts the program.
    std::chrono::steady_clock::time_point session_requested() const { return session_requested_; }
    // Why the session did not start, or the last request that failed.
    const std::string& error() const { return error_; }

    // The W3C "value" of a request, or an error text.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Runs `script` with `done` as its callback (execute/async).
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    nlohmann::json get(const std::string& path);
    nlohmann::json post(const std::string& path, const nlohmann::json& body);
    // Calls window.__OSTREL__.invoke(name, args): {"ok": value} or {"err": text}.
    nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
    // Polls `script` until it returns a truthy value; false when `limit` passes first.
    bool wait_for(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Clicks the first element that matches the CSS selector, as the user would; throws when
    // nothing matches or the click is refused.
    void click(const std::string& css);
    // The window's top left corner on the screen.
    ScreenPoint window_origin();
    // The centre of the first visible element that matches the CSS selector, on the screen.
    std::optional<ScreenPoint> centre_of(const std::string& css);
    // A real pointer click at the centre of that element; false when there is none to click.
    bool pointer_click(const std::string& css);
    // The window as a PNG file's bytes; empty on failure.
    std::string screenshot_png();
    // The processes the driver started for the session: the program, while it runs.
    std::vector<pid_t> programs() const;
    // The program's page processes (WebKitWebProcess children of the program the driver started),
    // as a person finds them to end one by its process id.
    std::vector<pid_t> web_processes() const;
    // The driver ends the session when the page's process ends, and the program lives on: this
    // attaches a second driver to the same program for a new session. False (see error()) when
    // that cannot be had.
    bool reconnect();
    // Ends the session now (the program closes); the destructor then only stops the driver.
    void quit();
    // Kills the program and the driver at once (from any thread), so that a request waiting on a
    // program stuck in a modal box returns with an error instead of waiting out the test's time.
    void abandon();

private:
    nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json* body);
    // Starts WebKitWebDriver with `options` on a free port (port_); false, with error_, when it does not come up.
    bool start_driver(Child& driver, const std::vector<std::string>& options);
    Child driver_;           // started the program: the program is its child
    Child attached_driver_;  // the driver of a session made again by reconnect()
    Env env_;
    int port_ = 0;
    bool last_failed_ = false;
    std::string session_;
    std::string error_;
    std::chrono::steady_clock::time_point session_requested_;
};

}  // namespace ostrel::test
