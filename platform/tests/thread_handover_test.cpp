// The standard library's hand-overs between threads that the programs' stops rest on: a
// semaphore released while its taker is about to sleep, and a stop callback that ends while the
// stop runs it. Each round is bounded, so a waker that slipped past its sleeper fails the test
// instead of hanging it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs `rounds` of `round` on a thread of its own and reports whether they all ended within the
// bound. A stuck thread is left behind: the test has failed, and the process ends with it.
template <typename Round>
bool all_rounds_end(int rounds, Round round) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, rounds, round] {
    for (int i = 0; i < rounds; ++i) round();
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  return shared->cv.wait_for(lock, 60s, [&] { return shared->done; });
}

TEST(ThreadHandoverTest, ASemaphoreReleasedAsItsTakerFallsAsleepWakesIt) {
  auto ping = std::make_shared<std::binary_semaphore>(0);
  auto pong = std::make_shared<std::binary_semaphore>(0);
  constexpr int kRounds = 2000;
  std::thread([ping, pong] {
    for (int i = 0; i < kRounds; ++i) {
      ping->acquire();
      pong->release();
    }
  }).detach();
  EXPECT_TRUE(all_rounds_end(kRounds, [ping, pong] {
    ping->release();
    pong->acquire();
  }));
}

// What a worker's stop does: the worker waits on its condition with the stop token, the owner
// asks it to stop and joins it, and the wait's own stop callback ends while the stop may still be
// running it.
TEST(ThreadHandoverTest, AWorkerWaitingWithItsStopTokenEndsWhenAskedToStop) {
  EXPECT_TRUE(all_rounds_end(500, [] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread worker([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
    });
    worker.request_stop();
    worker.join();
  }));
}

}  // namespace
