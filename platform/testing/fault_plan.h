#pragma once
// Which calls of the faulty facilities fail, and how: the one plan that every faulty wrapper of a
// FaultEnv asks, through its FaultGate, before it hands a call on. A call is named by its
// facility ("registry", "data_protection", ...), its operation ("open", "protect", ...) and a
// subject the wrapper gives (a key, a path; empty where a call has none). A test adds rules;
// each rule counts the calls it matches from the moment it was added, and fails those from its
// `first` on, `count` of them.
//
// Thread-safe: wrappers may ask from any thread while a test changes the rules.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mirvel::platform::testing {

// How a failing call fails. Each wrapper says which part it uses and what it answers when that
// part is left empty.
struct Fault {
  uint32_t status = 0;   // the Windows status of a call that answers one (0: the wrapper's own)
  std::string message{};  // the innermost message of a call that answers an Error ("": the wrapper's own)

  // The Error a failing call answers: the message, or `fallback` when there is none.
  Error error_or(std::string_view fallback) const;
  // The status a failing call answers: the status, or `fallback` when there is none.
  uint32_t status_or(uint32_t fallback) const { return status != 0 ? status : fallback; }
  // The Error of a failing call that answers the system's error: the message, or the status as
  // the system's error number ("... (os error N)"), the system's error of no listed kind (EIO)
  // when there is neither.
  Error system_error() const;
};

class FaultPlan {
public:
  static constexpr int kEvery = -1;

  struct Rule {
    std::string facility;
    std::string operation;  // empty: every operation of the facility
    std::string subject;    // empty: any subject; else matched exactly
    int first = 1;          // the first matching call (counted from 1) that fails
    int count = kEvery;     // how many fail from there on; kEvery: all of them
    Fault fault;
  };

  // Adds a rule and answers its id, for remove().
  int add(Rule rule);
  // The nth call from now of that operation fails, once.
  int fail_nth(std::string facility, std::string operation, int n, Fault fault = {}, std::string subject = {});
  // Every call from now of that operation fails.
  int fail_every(std::string facility, std::string operation, Fault fault = {}, std::string subject = {});
  void remove(int id);
  // Removes every rule, or every rule of one facility, or of one facility and subject.
  void clear();
  void clear(std::string_view facility);
  void clear(std::string_view facility, std::string_view subject);

  // Asked by a wrapper before each call: the fault of the first rule that fails it, or nullopt
  // for a call that goes through. Every matching rule counts the call.
  std::optional<Fault> check(std::string_view facility, std::string_view operation, std::string_view subject = {});

  // How many calls of an operation (every subject) the wrappers asked about since the plan was
  // made, failed ones included: run a scenario once, then fail each of its calls in turn.
  int calls(std::string_view facility, std::string_view operation) const;
  // How many of them failed.
  int failures(std::string_view facility, std::string_view operation) const;

private:
  struct Entry {
    int id;
    Rule rule;
    int seen = 0;
  };
  struct Counts {
    int calls = 0;
    int failures = 0;
  };

  mutable std::mutex mu_;
  std::vector<Entry> rules_;
  int next_id_ = 1;
  std::map<std::string, Counts> counts_;  // by facility and operation
};

}  // namespace mirvel::platform::testing
