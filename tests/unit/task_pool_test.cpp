// The command tasks' worker pool: tasks run side by side, and what a task holds is released
// without the pool's lock.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/task_pool.hpp"

using ostrel::TaskPool;

TEST(TaskPool, BlockedTasksDoNotStarveLaterOnes) {
    TaskPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> second_ran;
    pool.submit([released] { released.wait(); });
    pool.submit([&] { second_ran.set_value(); });
    EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    release.set_value();
}

// A task's captures may hold the last reference to something whose clean-up submits work (an
// application handle, a responder); dropping them must not happen under the pool's lock.
TEST(TaskPool, CapturesAreReleasedOutsideThePoolLock) {
    // Leaked on purpose: were the worker stuck, destroying the pool would wait for it forever.
    auto* pool = new TaskPool;
    auto follow_up_ran = std::make_shared<std::promise<void>>();
    auto done = follow_up_ran->get_future();

    struct SubmitsWhenDropped {
        TaskPool* pool;
        std::shared_ptr<std::promise<void>> ran;
        ~SubmitsWhenDropped() {
            pool->submit([ran = ran] { ran->set_value(); });
        }
    };
    auto holder = std::make_shared<SubmitsWhenDropped>(pool, follow_up_ran);
    pool->submit([holder = std::move(holder)] {});

    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    delete pool;
}
