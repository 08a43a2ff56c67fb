#pragma once
// The desktop shell as the program sees it. The GTK shell and the headless shell (tests,
// ostrel-invoke) both implement it. Window and tray services answer a clear error in a shell
// that has none; the headless shell keeps tray labels in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace ostrel {

// A JSON text that is already written (compact, keys in their declared order).
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

// One live item of a menu: relabelling it changes the menu that is shown.
class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual const std::string& id() const = 0;
    virtual std::string label() const = 0;
    virtual std::expected<void, std::string> set_label(std::string_view label) = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Released;
};

struct TraySpec {
    std::vector<std::uint8_t> rgba;  // the icon's pixels, rows from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::shared_ptr<MenuItem>> menu;  // in order
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// A window showing an outside page (the sign-in window): no bridge to the native side.
struct ExternalWindowSpec {
    std::string label;
    std::string url;
    std::string title;
    double width = 800;   // logical pixels
    double height = 600;
    // Asked when the window's top frame is about to show a document (once its answer has come,
    // before anything of it is shown), with the document's address; false refuses it. Frames
    // inside the page are never asked. Main thread.
    std::function<bool(const std::string& url)> on_navigation;
    // Called once when the window is destroyed. Main thread.
    std::function<void()> on_destroyed;
};

// The hit test of a frameless window's client area, in physical pixels of the client area:
// (previous answer, x, y, client width) -> answer. The answers are HitTest values.
enum class HitTest : long { Client = 1, Caption = 2 };
using HitTestFn = std::function<HitTest(HitTest previous, std::int32_t x, std::int32_t y, std::int32_t right)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to every window. May be called from any thread. Returns false
    // when the event could not be delivered; callers ignore it.
    virtual bool emit(std::string_view name, const JsonText& payload) = 0;

    // The per-user application-data folder of the launcher (it need not exist yet).
    virtual std::expected<std::filesystem::path, std::string> app_data_folder() const = 0;

    // Asks the application to end with the given status once the current call is answered.
    virtual void request_exit(int status) = 0;

    // Tray. Main thread.
    virtual std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(std::string id,
                                                                                 std::string label);
    virtual std::expected<void, std::string> create_tray(TraySpec spec);

    // Windows by label. Any thread; the work is carried out on the main thread.
    virtual bool has_window(std::string_view label);
    // Unminimises, shows and focuses the window; nothing when there is none.
    virtual void show_window(std::string_view label);
    // Builds a window of an outside page; fails when the label is in use or there are no windows.
    virtual std::expected<void, std::string> open_external_window(ExternalWindowSpec spec);
    // Asks the window to close; nothing when there is none.
    virtual void close_window(std::string_view label);
    // Puts `hit_test` in front of the window's own hit testing; the error says why the
    // window's native surface could not be had.
    virtual std::expected<void, std::string> set_hit_test(std::string_view label, HitTestFn hit_test);

    // State that lives for one run of the application (one per type T, made on first use and kept
    // until the shell goes). Obtaining it is thread-safe; T guards its own members.
    template <class T>
    T& run_state() {
        std::lock_guard lock(run_state_mutex_);
        auto& slot = run_state_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    std::mutex run_state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> run_state_;
};

// The text window services answer in a shell without windows.
inline constexpr const char* kNoWindowsText = "windows are not available in a shell without a desktop";

// The application handle the commands receive: cheap to copy, valid on any thread.
using AppHandle = std::shared_ptr<Shell>;

}  // namespace ostrel
