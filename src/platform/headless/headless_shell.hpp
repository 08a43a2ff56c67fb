#pragma once
// A shell without windows, for tests and ostrel-invoke: events go to a sink.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace ostrel::platform {

class HeadlessShell : public Shell {
public:
    using EventSink = std::function<void(std::string_view name, const JsonText& payload)>;

    // Without a sink, events are kept and can be read with events().
    explicit HeadlessShell(EventSink sink = {}) : sink_(std::move(sink)) {}

    bool emit(std::string_view name, const JsonText& payload) override;
    std::expected<std::filesystem::path, std::string> app_data_folder() const override;
    void request_exit(int status) override;
    // Menu items and the tray live in memory only: labels can be set and read back.
    std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(std::string id,
                                                                         std::string label) override;
    std::expected<void, std::string> create_tray(TraySpec spec) override;

    std::vector<std::pair<std::string, std::string>> events() const;
    std::optional<int> exit_requested() const;

private:
    EventSink sink_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::optional<int> exit_status_;
};

}  // namespace ostrel::platform
