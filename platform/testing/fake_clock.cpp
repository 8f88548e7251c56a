/*
 * Keeps a steady and a wall time under one mutex and moves them only when told to. Both sleeping
 * calls go through pause(), which either advances the clock itself or blocks until advance() or a
 * stop releases it. One condition variable serves the sleepers and wait_for_sleepers(), so changes
 * either side waits for notify all.
 */
#include "platform/testing/fake_clock.h"

namespace mirvel::platform::testing {

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard lock(mu_);
  return steady_;
}

std::chrono::system_clock::time_point FakeClock::system_now() {
  std::lock_guard lock(mu_);
  return system_;
}

LocalTime FakeClock::local_time(std::chrono::system_clock::time_point t) {
  std::chrono::minutes offset;
  {
    std::lock_guard lock(mu_);
    offset = utc_offset_;
  }
  using namespace std::chrono;
  // Rounds down, which also holds before 1970. Midnight on 2024-01-01 UTC with an offset of -90
  // minutes gives 2023-12-31 22:30:00.
  const auto local = floor<seconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())};
}

// An empty stop token can never be stopped, so only the clock ends this pause.
void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mu_);
  (void)pause(lock, std::stop_token{}, duration);
}

bool FakeClock::sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::unique_lock lock(mu_);
  return pause(lock, stop, duration);
}

bool FakeClock::pause(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                      std::chrono::nanoseconds duration) {
  // Recorded before the stop is looked at, so even a pause refused at once is listed.
  sleeps_.push_back(duration);
  if (stop.stop_requested()) return false;
  if (sleeps_advance_) {
    // A zero or negative pause returns at once without turning the clock back.
    if (duration.count() > 0) {
      steady_ += duration;
      system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }
    // Threads already blocked may have reached their end through this pause.
    changed_.notify_all();
    return true;
  }
  const auto until = steady_ + duration;
  ++sleepers_;
  // Tells wait_for_sleepers() that the count went up; the wait below then releases the mutex.
  changed_.notify_all();
  // Gives the predicate's value, so a pause whose time has come counts as ended even if a stop
  // arrives too.
  const bool ended = changed_.wait(lock, stop, [&] { return steady_ >= until; });
  --sleepers_;
  changed_.notify_all();
  return ended;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  steady_ += by;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  changed_.notify_all();
}

void FakeClock::set_system_now(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Nobody is woken, since pauses are measured in steady time.
  system_ = now;
}

void FakeClock::set_utc_offset(std::chrono::minutes offset) {
  std::lock_guard lock(mu_);
  utc_offset_ = offset;
}

void FakeClock::set_sleeps_advance(bool on) {
  std::lock_guard lock(mu_);
  // Read when a pause begins; a thread already blocked goes on waiting for the clock.
  sleeps_advance_ = on;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ >= count; });
}

}  // namespace mirvel::platform::testing
