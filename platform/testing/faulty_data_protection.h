#pragma once
// Data protection that fails by a FaultPlan, in front of another one. Facility
// "data_protection", operations "protect" and "unprotect", no subject; a failure answers the
// fault's message, by default "защита данных отключена для проверки". Thread-safe.

#include "platform/data_protection.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kDataProtectionFacility[] = "data_protection";

class FaultyDataProtection : public DataProtection {
public:
  FaultyDataProtection(DataProtection& target, FaultPlan& plan)
      : target_(target), gate_(plan, kDataProtectionFacility, &disabled) {}

  // Short form of the plan's rules: while set, every protect or unprotect fails.
  void set_failures(bool protect_fails, bool unprotect_fails) {
    FaultPlan& plan = gate_.plan();
    plan.clear(kDataProtectionFacility);
    if (protect_fails) plan.fail_every(kDataProtectionFacility, "protect");
    if (unprotect_fails) plan.fail_every(kDataProtectionFacility, "unprotect");
  }

  Result<std::vector<uint8_t>> protect(std::span<const uint8_t> data) override {
    return gate_("protect", {}, [&] { return target_.protect(data); });
  }
  Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override {
    return gate_("unprotect", {}, [&] { return target_.unprotect(blob); });
  }

private:
  static Error disabled(const Fault& fault) { return fault.error_or("защита данных отключена для проверки"); }

  DataProtection& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing
