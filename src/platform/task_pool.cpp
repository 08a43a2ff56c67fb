#include "platform/task_pool.hpp"

namespace ostrel {

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
}

void TaskPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        ready_.notify_one();
    } else {
        workers_.emplace_back([this] { worker(); });
    }
}

void TaskPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it captured goes before the lock is taken again
        lock.lock();
    }
}

TaskPool& TaskPool::global() {
    // Never destroyed: a task still running when the process exits is abandoned with it.
    static TaskPool* pool = new TaskPool;
    return *pool;
}

}  // namespace ostrel
