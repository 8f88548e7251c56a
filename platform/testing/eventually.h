#pragma once
// Waiting in tests for what another process or thread does, in one of four forms:
//  - `eventually(cond)`: until a condition holds;
//  - `until(probe, done)`: until an answer is the one wanted, giving the last answer back for
//    the failure's message;
//  - `Gate`, `Permits`, `wait_for_stop`: a thread the test holds goes on only when the test
//    lets it;
//  - `nothing_happens_for(span, happened)`: the bound of a check that something does NOT happen;
//  - `meanwhile(delay, action)`: an action that must land while the test's thread is inside a
//    blocking call.
// The last two are the only places a test waits a fixed time, and they are named for it.
// The limits are generous for slow, loaded machines: a wait that holds at once costs nothing.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mirvel::platform::testing {

// Polls `cond` every `every` until it holds or `limit` passes; whether it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// Asks `probe` every `every` until `done` holds for its answer or `limit` passes; the last
// answer. For what is costly to ask (a window's state over a socket) pass a wider `every`.
template <class Probe, class Done>
auto until(Probe probe, Done done, std::chrono::milliseconds limit = std::chrono::seconds(15),
           std::chrono::milliseconds every = std::chrono::milliseconds(10)) -> decltype(probe()) {
  auto last = probe();
  eventually([&] { return done(last) || (last = probe(), done(last)); }, limit, every);
  return last;
}

// True when `happened` stays false for the whole of `span`. No event says that something never
// comes: the span is how long the test looks, the bound of what it can show, not a wait for it.
// Asked every `every`, as `eventually` asks.
inline bool nothing_happens_for(std::chrono::milliseconds span, const std::function<bool()>& happened,
                                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (happened()) return false;
    std::this_thread::sleep_for(every);
  }
  return !happened();
}

// Runs `action` on a thread of its own once `delay` has passed, for what must come while the
// test's thread is inside a blocking call (a stop, an interrupt): such a call gives no sign that
// it has begun to wait, so the delay is a guess at "it waits by now", and the test must hold
// whichever comes first. Joined with the returned thread.
inline std::jthread meanwhile(std::chrono::milliseconds delay, std::function<void()> action) {
  return std::jthread([delay, action = std::move(action)] {
    std::this_thread::sleep_for(delay);
    action();
  });
}

// Blocks a thread the test runs until its stop is asked; false when none came within `limit`.
inline bool wait_for_stop(std::stop_token stop, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested();
}

// A one-way gate: a held thread waits in `wait` until the test opens it, and passes at once
// from then on.
class Gate {
public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when it stayed shut for `limit`, so a fault fails the test instead of hanging it.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Steps a held thread may take, one per permit: the thread takes one in `take` and waits there
// until the test gives one with `give`. A permit given before the thread asks is kept for it.
class Permits {
public:
  void give(int n = 1) {
    {
      std::lock_guard lock(mu_);
      count_ += n;
    }
    cv_.notify_all();
  }
  // False when none came within `limit`, so a fault fails the test instead of hanging it.
  bool take(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace mirvel::platform::testing
