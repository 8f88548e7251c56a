/*
 * Keeps a log of events and an optional observer behind one mutex, and answers two Windows
 * notification calls by formatting a line and appending it there.
 */
#include "platform/system_events.h"

#include <deque>
#include <mutex>

namespace mirvel::platform {

namespace {

constexpr size_t kRecordLimit = 1024;

struct Record {
  std::mutex mu;
  std::deque<std::string> events;
  std::function<void(const std::string&)> observer;
};

Record& record() {
  static Record* r = new Record;  // never destroyed: may be used during exit
  return *r;
}

}  // namespace

void record_system_event(std::string event) {
  Record& r = record();
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(r.mu);
    // Copied under the lock but called after its release, so an observer may itself read or clear
    // the record without a deadlock, and one replaced meanwhile stays alive until its call ends.
    observer = r.observer;
    // Entry 1025 pushes out entry 1, so the size never passes the limit.
    if (r.events.size() == kRecordLimit) r.events.pop_front();
    r.events.push_back(event);
  }
  if (observer) observer(event);
}

std::vector<std::string> recorded_system_events() {
  Record& r = record();
  std::lock_guard lock(r.mu);
  // The copy is complete before the lock is released.
  return {r.events.begin(), r.events.end()};
}

void clear_recorded_system_events() {
  Record& r = record();
  std::lock_guard lock(r.mu);
  r.events.clear();
}

void set_system_event_observer(std::function<void(const std::string&)> observer) {
  Record& r = record();
  std::lock_guard lock(r.mu);
  r.observer = std::move(observer);
}

bool internet_set_option(uint32_t option) {
  record_system_event("internet option " + std::to_string(option));
  return true;
}

bool broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) {
  // No top-level windows to wait for: the broadcast is over at once.
  record_system_event("broadcast WM_SETTINGCHANGE " + std::string(area) + " flags " +
                      std::to_string(flags) + " timeout " + std::to_string(timeout_ms));
  return true;
}

}  // namespace mirvel::platform
