#pragma once
// The one gate every faulty wrapper puts in front of its target: ask the FaultPlan about a call
// (facility, operation, subject) and answer what a failing call answers, or hand the call on.
// A wrapper says per call only its operation, its subject and, where the facility's failures
// answer differently, what they answer; everything else is the gate's.
//
//   Status remove_file(const std::filesystem::path& path) override {
//     return gate_("remove_file", path.string(), [&] { return target_.remove_file(path); });
//   }
//
// The handles such calls make (a file, a connection, a key) sit behind a GatedHandle, whose
// calls pass the same gate under the subject the handle was made for.
//
// Copyable and cheap (a plan, a name and a function); the plan must outlive every copy.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "platform/os_error.h"
#include "platform/testing/fault_plan.h"

namespace mirvel::platform::testing {

// What a facility's failing call answers when the call answers a Result or a Status.
using FaultError = Error (*)(const Fault&);

// The default: the fault's message, or the system's error numbered by its status.
inline Error system_fault(const Fault& fault) { return fault.system_error(); }

// The same with a system error number of the facility's own for a fault that gives none.
inline Error system_fault_or(const Fault& fault, int fallback) {
  if (!fault.message.empty()) return Error(fault.message);
  return os_error(static_cast<int>(fault.status_or(static_cast<uint32_t>(fallback))));
}

// A failure answer for a call that answers a plain value: that value, whatever the fault.
template <class T>
auto answering(T value) {
  return [value = std::move(value)](const Fault&) { return value; };
}

class FaultGate {
public:
  FaultGate(FaultPlan& plan, std::string_view facility, FaultError error = &system_fault)
      : plan_(&plan), facility_(facility), error_(error) {}

  FaultPlan& plan() const { return *plan_; }

  // `call()`, unless the plan fails the call: then the facility's error. For calls that answer
  // a Result or a Status.
  template <class Call>
  std::invoke_result_t<Call&> operator()(std::string_view operation, std::string_view subject, Call&& call) const {
    return pass_or(operation, subject, error_, call);
  }

  // `call()`, unless the plan fails the call: then `failed(fault)`, for a call whose failure
  // answers something of its own (a status, false, an empty list, another error).
  template <class Failed, class Call>
  std::invoke_result_t<Call&> pass_or(std::string_view operation, std::string_view subject, Failed&& failed,
                                      Call&& call) const {
    if (std::optional<Fault> fault = check(operation, subject)) return failed(*fault);
    return call();
  }

  // The plan's fault for the call, or nullopt: for a call that asks the plan more than once.
  std::optional<Fault> check(std::string_view operation, std::string_view subject) const {
    return plan_->check(facility_, operation, subject);
  }

private:
  FaultPlan* plan_;
  std::string_view facility_;  // one of the facilities' names, which live as long as the program
  FaultError error_;
};

// The handle a gated call made (a file, a connection, a key), whose own calls pass the same gate
// under the subject the handle was made for. Backend is the handle's backend interface, Inner the
// target's handle it hands the calls on to.
template <class Backend, class Inner>
class GatedHandle : public Backend {
public:
  GatedHandle(FaultGate gate, std::string subject, Inner inner)
      : gate_(gate), subject_(std::move(subject)), inner_(std::move(inner)) {}

protected:
  template <class Call>
  std::invoke_result_t<Call&> pass(std::string_view operation, Call&& call) const {
    return gate_(operation, subject_, call);
  }
  template <class Failed, class Call>
  std::invoke_result_t<Call&> pass_or(std::string_view operation, Failed&& failed, Call&& call) const {
    return gate_.pass_or(operation, subject_, failed, call);
  }

  FaultGate gate_;
  std::string subject_;
  Inner inner_;
};

// What a call that makes a handle answers through the gate: the target's failure as it was, or
// the target's handle behind a Wrapper (a GatedHandle) of the same gate and subject.
template <class Wrapper, class Handle>
Result<Handle> gated(const FaultGate& gate, std::string subject, Result<Handle> made) {
  if (!made) return std::move(made).error();
  return Handle(std::make_unique<Wrapper>(gate, std::move(subject), std::move(made).value()));
}

}  // namespace mirvel::platform::testing
