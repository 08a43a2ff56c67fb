#pragma once
// Worker threads for command tasks. The pool grows on demand: a task may block on I/O
// or sleep without starving the others, and submit() never waits.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class TaskPool {
public:
    TaskPool() = default;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();  // finishes queued tasks, then joins the workers

    void submit(std::function<void()> task);

    // The process-wide pool of the command tasks.
    static TaskPool& global();

private:
    void worker();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace ostrel
