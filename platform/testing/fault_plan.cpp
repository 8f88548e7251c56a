/*
 * Decides whether a call fails by running it past the rules in the order they were added. A rule's
 * own count of matching calls tells whether the call falls in its window of failures. Separate
 * totals serve calls() and failures(), and removing rules leaves them alone. One mutex covers
 * both, so counting and deciding are one step.
 */
#include "platform/testing/fault_plan.h"

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace mirvel::platform::testing {

namespace {

// The NUL keeps the names apart: without it, "ab" with "c" and "a" with "bc" would share a key.
std::string count_key(std::string_view facility, std::string_view operation) {
  std::string key(facility);
  key += '\0';
  key += operation;
  return key;
}

}  // namespace

Error Fault::error_or(std::string_view fallback) const {
  return Error(message.empty() ? std::string(fallback) : message);
}

Error Fault::system_error() const {
  if (!message.empty()) return Error(message);
  // Zero as a system error number means success, so it must not reach the cast below.
  if (status == 0) return os_error(ErrorKind::other);
  return os_error(static_cast<int>(status));
}

int FaultPlan::add(Rule rule) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  rules_.push_back({id, std::move(rule)});
  return id;
}

// A window of one call: with n = 3, matching calls 1 and 2 pass, 3 fails and later ones pass.
int FaultPlan::fail_nth(std::string facility, std::string operation, int n, Fault fault, std::string subject) {
  return add({std::move(facility), std::move(operation), std::move(subject), n, 1, std::move(fault)});
}

int FaultPlan::fail_every(std::string facility, std::string operation, Fault fault, std::string subject) {
  return add({std::move(facility), std::move(operation), std::move(subject), 1, kEvery, std::move(fault)});
}

// An unknown id removes nothing. Ids come from a rising counter, so an old one does not hit a
// newer rule.
void FaultPlan::remove(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(rules_, [&](const Entry& e) { return e.id == id; });
}

void FaultPlan::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

void FaultPlan::clear(std::string_view facility) {
  std::lock_guard lock(mu_);
  std::erase_if(rules_, [&](const Entry& e) { return e.rule.facility == facility; });
}

// Compares the rule's own text: a rule with an empty subject stays, although it applies to this
// subject too.
void FaultPlan::clear(std::string_view facility, std::string_view subject) {
  std::lock_guard lock(mu_);
  std::erase_if(rules_, [&](const Entry& e) { return e.rule.facility == facility && e.rule.subject == subject; });
}

std::optional<Fault> FaultPlan::check(std::string_view facility, std::string_view operation,
                                      std::string_view subject) {
  std::lock_guard lock(mu_);
  std::optional<Fault> hit;
  // The loop goes on after a hit, or later rules would miss this call and their windows would
  // shift.
  for (Entry& e : rules_) {
    const Rule& r = e.rule;
    if (r.facility != facility) continue;
    if (!r.operation.empty() && r.operation != operation) continue;
    if (!r.subject.empty() && r.subject != subject) continue;
    int n = ++e.seen;
    // With first = 2 and count = 3, calls 2, 3 and 4 fail, as 5 < 5 is false. kEvery needs its own
    // test: being -1, it would make the window empty.
    bool fails = n >= r.first && (r.count == kEvery || n < r.first + r.count);
    if (fails && !hit) hit = r.fault;
  }
  // Counted even when no rule matched. The key leaves out the subject, so the totals span all
  // subjects.
  Counts& counts = counts_[count_key(facility, operation)];
  ++counts.calls;
  if (hit) ++counts.failures;
  return hit;
}

int FaultPlan::calls(std::string_view facility, std::string_view operation) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(count_key(facility, operation));
  return it == counts_.end() ? 0 : it->second.calls;
}

int FaultPlan::failures(std::string_view facility, std::string_view operation) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(count_key(facility, operation));
  return it == counts_.end() ? 0 : it->second.failures;
}

}  // namespace mirvel::platform::testing
