/*
 * Runs the shell without windows. emit passes each event to the sink given at construction or,
 * with none, stores its name and payload text for events() to return. request_exit only records a
 * status for exit_requested() to read. One mutex guards the stored events and the exit status, so
 * emitting and reading may happen on different threads.
 */
#include "platform/headless/headless_shell.hpp"

#include "platform/paths.hpp"

namespace ostrel::platform {

bool HeadlessShell::emit(std::string_view name, const JsonText& payload) {
    // The sink is called under the lock, so events reach it one at a time, in emit order.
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
    // A later request overwrites the earlier status.
    exit_status_ = status;
}

namespace {

class MemoryMenuItem : public MenuItem {
public:
    MemoryMenuItem(std::string id, std::string label) : id_(std::move(id)), label_(std::move(label)) {}
    const std::string& id() const override { return id_; }
    std::string label() const override {
        std::lock_guard lock(mutex_);
        return label_;
    }
    std::expected<void, std::string> set_label(std::string_view label) override {
        std::lock_guard lock(mutex_);
        label_ = label;
        return {};
    }

private:
    std::string id_;
    // Only the label can change, so only it is locked; id_ is fixed at construction and read
    // without a lock.
    mutable std::mutex mutex_;
    std::string label_;
};

}  // namespace

std::expected<std::shared_ptr<MenuItem>, std::string> HeadlessShell::create_menu_item(std::string id,
                                                                                    std::string label) {
    return std::make_shared<MemoryMenuItem>(std::move(id), std::move(label));
}

// The spec is ignored, and this always succeeds.
std::expected<void, std::string> HeadlessShell::create_tray(TraySpec) { return {}; }

std::vector<std::pair<std::string, std::string>> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller may keep it while new events arrive.
    return events_;
}

std::optional<int> HeadlessShell::exit_requested() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
}

}  // namespace ostrel::platform
