#pragma once
// The desktop shell as the commands see it. The GTK shell and the headless shell
// (tests, ostrel-invoke) both implement it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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
};

// The application handle the commands receive: cheap to copy, valid on any thread.
using AppHandle = std::shared_ptr<Shell>;

}  // namespace ostrel
