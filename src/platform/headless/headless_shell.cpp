#include "platform/headless/headless_shell.hpp"

#include "platform/paths.hpp"

namespace ostrel::platform {

bool HeadlessShell::emit(std::string_view name, const JsonText& payload) {
    std::lock_guard lock(mutex_);
    if (sink_) {
        sink_(name, payload);
    } else {
        events_.emplace_back(std::string(name), payload.text);
    }
    return true;
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_folder() const {
    return platform::app_data_folder();
}

void HeadlessShell::request_exit(int status) {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<int> HeadlessShell::exit_requested() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
}

}  // namespace ostrel::platform
