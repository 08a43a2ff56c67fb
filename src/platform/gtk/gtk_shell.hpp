#pragma once
// The GTK shell's internals, shared by the files of platform/gtk/ only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/desktop.hpp"
#include "platform/page_process.hpp"
#include "platform/single_instance.hpp"

namespace ostrel::platform::gtk {

inline constexpr const char* kPageOrigin = "app://localhost";

struct WindowEntry {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool local = false;       // shows the embedded page and carries the bridge
    // The page has loaded: its scripts have run and listen, so events go to it. Until then
    // they wait in `pending_events`.
    bool loaded = false;
    PendingEvents pending_events;
    std::string start_url;    // the page's start address, loaded again when its process ends
    PageEnds page_ends{page_end_span(nullptr)};  // the recent ends of its process
    GtkWidget* stopped_message = nullptr;  // shown while the page keeps ending, instead of a reload
    std::function<bool(const std::string&)> on_navigation;
    std::function<void()> on_destroyed;
    HitTestFn hit_test;
};

class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(std::shared_ptr<const config::AppContext> context, DesktopHooks hooks, DesktopOptions options);
    ~GtkShell() override;

    // Shell
    bool emit(std::string_view name, const JsonText& payload) override;
    std::expected<std::filesystem::path, std::string> app_data_folder() const override;
    void request_exit(int status) override;
    std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(std::string id,
                                                                         std::string label) override;
    std::expected<void, std::string> create_tray(TraySpec spec) override;
    // Whether a tray icon was made (main thread).
    bool has_tray() const { return !keep_alive_.empty(); }
    bool has_window(std::string_view label) override;
    void show_window(std::string_view label) override;
    std::expected<void, std::string> open_external_window(ExternalWindowSpec spec) override;
    void close_window(std::string_view label) override;
    std::expected<void, std::string> set_hit_test(std::string_view label, HitTestFn hit_test) override;

    // Main thread from here on.
    const config::AppContext& context() const { return *context_; }
    const DesktopHooks& hooks() const { return hooks_; }
    const DesktopOptions& options() const { return options_; }
    WebKitWebContext* web_context() const { return web_context_; }
    const std::string& bridge_token() const { return token_; }

    void init_web_context();
    std::expected<void, std::string> create_main_window(const config::WindowSettings& settings);
    WindowEntry* find(std::string_view label);
    WindowEntry* find_by_view(WebKitWebView* view);
    WindowEntry* find_by_content(WebKitUserContentManager* content);
    std::vector<std::string> labels() const;
    void present(WindowEntry& entry);
    void on_window_destroyed(GtkWindow* window);
    void flush_events(WindowEntry& entry);
    // Sends an event to the page of a window that has one: at once when the page has loaded,
    // else kept for it (PendingEvents says what is kept).
    void send_event(WindowEntry& entry, const std::string& name, const std::string& payload);
    // The page's process ended: the page is loaded again, unless it keeps ending.
    void on_page_process_ended(WindowEntry& entry);
    // The player answered the message about a page that keeps ending: quit, or load it again.
    void on_page_stopped_answer(const std::string& label, bool quit);
    void deliver_event(WindowEntry& entry, const std::string& name, const std::string& payload);
    int exit_status() const { return exit_status_.value_or(0); }
    bool exiting() const { return exit_status_.has_value(); }

    // Runs `fn` on the main thread and waits for its result (at once when already there).
    template <typename F>
    auto on_main(F fn) -> decltype(fn());

private:
    void load_page(WindowEntry& entry);
    void show_page_stopped_message(WindowEntry& entry);
    WindowEntry& add_window(const std::string& label, bool local, GtkWindow* window, WebKitWebView* view,
                            WebKitUserContentManager* content);

    std::shared_ptr<const config::AppContext> context_;
    DesktopHooks hooks_;
    DesktopOptions options_;
    std::string token_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
    std::optional<int> exit_status_;
    std::vector<std::shared_ptr<void>> keep_alive_;  // tray objects
};

bool on_main_thread();
// Queues `fn` for the main loop (strict order among queued calls).
void post_to_main(std::function<void()> fn);

template <typename F>
auto GtkShell::on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    post_to_main([task] { (*task)(); });
    return future.get();
}

// scheme.cpp
void register_page_scheme(GtkShell& shell);
// bridge.cpp
void attach_bridge(GtkShell& shell, WebKitUserContentManager* content);
void route_page_call(GtkShell& shell, WindowEntry& caller, const std::string& name, nlohmann::json args,
                     PageResponder respond);
// An address of the page's own origin (app://localhost, app://localhost/...).
bool is_page_address(std::string_view url);
// The window carries the bridge and its view shows a document of the page's origin.
bool shows_page(const WindowEntry& entry);
// plugins.cpp
void run_plugin_command(GtkShell& shell, WindowEntry& caller, const std::string& name, const nlohmann::json& args,
                        PageResponder respond);
// tray.cpp
std::expected<std::shared_ptr<MenuItem>, std::string> make_menu_item(std::string id, std::string label);
std::expected<std::shared_ptr<void>, std::string> make_tray(GtkShell& shell, TraySpec spec);
// tray_host.cpp: the tray icon's id while the shell has made it and a tray host shows it, else null.
void answer_tray_icon_shown(const GtkShell& shell, const std::string& id, PageResponder respond);
// single_instance_watch.cpp
void watch_second_starts(GtkShell& shell, SingleInstance& instance);

}  // namespace ostrel::platform::gtk
