// The command thread: jobs posted from many threads run one at a time, each poster's jobs in the
// order it posted them, and nothing posted is dropped at shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "shell/serial_worker.h"

namespace mirvel::shell {
namespace {

TEST(SerialWorker, JobsNeverOverlapAndKeepTheirOrder) {
  constexpr int kPosters = 4, kJobs = 200;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::pair<int, int>> seen;  // only touched by the worker
  std::thread::id worker_thread;
  {
    SerialWorker worker;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int j = 0; j < kJobs; ++j) {
          worker.post([&, p, j] {
            if (running.fetch_add(1) != 0) overlapped = true;
            // Now and then a job that takes a while, so that posts pile up behind it.
            if (j % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            seen.emplace_back(p, j);
            worker_thread = std::this_thread::get_id();
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& t : posters) t.join();
  }  // the destructor runs what is still queued
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), size_t(kPosters * kJobs));
  std::vector<int> next(kPosters, 0);
  for (auto [p, j] : seen) EXPECT_EQ(j, next[p]++) << "poster " << p;
  EXPECT_NE(worker_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace mirvel::shell
