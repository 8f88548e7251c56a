#include "desktop/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testing/eventually.h"

namespace mirvel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(TaskPoolTest, BlockingTasksDoNotWaitBehindEachOtherUpToTheBound) {
  constexpr int kTasks = 12;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int released = 0;
  {
    TaskPool pool;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.spawn([&](std::stop_token) {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // Every task blocks until all of them run at once.
        if (cv.wait_for(lock, 20s, [&] { return arrived == kTasks; })) ++released;
        cv.notify_all();
      }));
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return released == kTasks; });
  }
  EXPECT_EQ(released, kTasks);
}

TEST(TaskPoolTest, PastTheBoundTasksWaitForAFreeWorker) {
  std::atomic<int> running = 0, most = 0, done = 0;
  {
    TaskPool pool({.max_workers = 3, .idle_life = 10s});
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(pool.spawn([&](std::stop_token) {
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        // A task that takes a while, so that later ones find every worker busy.
        std::this_thread::sleep_for(5ms);
        --running;
        ++done;
      }));
    }
    EXPECT_LE(pool.workers(), 3u);
    EXPECT_TRUE(platform::testing::eventually([&] { return done == 12; }));
  }
  EXPECT_EQ(done, 12);
  EXPECT_LE(most, 3);
}

TEST(TaskPoolTest, DestructionStopsRunningTasksDropsQueuedOnesAndJoins) {
  std::atomic<bool> saw_stop = false;
  std::atomic<bool> started = false;
  auto queued = std::make_shared<int>(0);
  {
    TaskPool pool({.max_workers = 1, .idle_life = 10s});
    ASSERT_TRUE(pool.spawn([&](std::stop_token stop) {
      started = true;
      // Waits for the pool's stop, boundedly so a fault fails the test instead of hanging it.
      saw_stop = platform::testing::wait_for_stop(stop, 10s);
    }));
    ASSERT_TRUE(pool.spawn([queued](std::stop_token) { *queued = 1; }));
    ASSERT_TRUE(platform::testing::eventually([&] { return started.load(); }));
  }  // joined here: the running task has seen the stop and returned
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(*queued, 0);
  EXPECT_EQ(queued.use_count(), 1);  // the queued task was destroyed, not leaked
}

TEST(TaskPoolTest, IdleWorkersEndAndNewOnesStartWhenNeeded) {
  TaskPool pool({.max_workers = 8, .idle_life = 20ms});
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) pool.spawn([&](std::stop_token) { ++done; });
  EXPECT_TRUE(platform::testing::eventually([&] { return done == 4 && pool.workers() == 0; }));
  EXPECT_EQ(pool.workers(), 0u);
  ASSERT_TRUE(pool.spawn([&](std::stop_token) { ++done; }));
  EXPECT_TRUE(platform::testing::eventually([&] { return done == 5; }));
  EXPECT_EQ(done, 5);
}

}  // namespace
}  // namespace mirvel::desktop
