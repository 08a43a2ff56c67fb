#pragma once
// The desktop shell as the commands see it. The GTK shell and the headless shell
// (tests, ostrel-invoke) both implement it.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace ostrel {

// A JSON text that is already written (compact, keys in their declared order).
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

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

// The application handle the commands receive: cheap to copy, valid on any thread.
using AppHandle = std::shared_ptr<Shell>;

}  // namespace ostrel
