/*
 * Runs one command through commands::invoke_handler and blocks until its reply callback fires. The
 * callback stores the answer under a mutex and signals a condition variable, so it may run on
 * another thread or even before invoke_handler returns. The shell's event list is measured before
 * the call and trimmed afterwards, leaving only the events this call added.
 */
#include "support/command_call.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/headless/headless_shell.hpp"

namespace ostrel::test {

CallOutcome call_command(const std::string& name, const nlohmann::json& args) {
    return call_command(std::make_shared<platform::HeadlessShell>(), name, args);
}

CallOutcome call_command(const std::shared_ptr<platform::HeadlessShell>& shell, const std::string& name,
                         const nlohmann::json& args) {
    const std::size_t events_before = shell->events().size();
    std::mutex m;
    std::condition_variable cv;
    std::optional<commands::CommandResult> answer;
    bool accepted = commands::invoke_handler({name, args,
                                              [&](commands::CommandResult r) {
                                                  std::lock_guard lock(m);
                                                  answer = std::move(r);
                                                  cv.notify_one();
                                              },
                                              shell});
    // A name the dispatcher does not take never calls back, so waiting would hang. The error is
    // made here instead, with no events and no exit request.
    if (!accepted) return {std::unexpected(commands::command_not_found(name)), {}, {}};
    std::unique_lock lock(m);
    // The predicate covers spurious wakeups and also a reply that arrived before this wait began.
    cv.wait(lock, [&] { return answer.has_value(); });
    auto events = shell->events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events_before));
    return {std::move(*answer), std::move(events), shell->exit_requested()};
}

}  // namespace ostrel::test
