#pragma once
// Data protection that fails by a FaultPlan, in front of another one. Facility
// "data_protection", operations "protect" and "unprotect", no subject; a failure answers the
// fault's message, by default "защита данных отключена для проверки". Thread-safe.

#include "platform/data_protection.h"
#include "platform/testing/fault_plan.h"

namespace mirvel::platform::testing {

inline constexpr char kDataProtectionFacility[] = "data_protection";

class FaultyDataProtection : public DataProtection {
public:
  FaultyDataProtection(DataProtection& target, FaultPlan& plan) : target_(target), plan_(plan) {}

  // Short form of the plan's rules: while set, every protect or unprotect fails.
  void set_failures(bool protect_fails, bool unprotect_fails) {
    plan_.clear(kDataProtectionFacility);
    if (protect_fails) plan_.fail_every(kDataProtectionFacility, "protect");
    if (unprotect_fails) plan_.fail_every(kDataProtectionFacility, "unprotect");
  }

  Result<std::vector<uint8_t>> protect(std::span<const uint8_t> data) override {
    if (auto f = plan_.check(kDataProtectionFacility, "protect")) return f->error_or(kDisabled);
    return target_.protect(data);
  }
  Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override {
    if (auto f = plan_.check(kDataProtectionFacility, "unprotect")) return f->error_or(kDisabled);
    return target_.unprotect(blob);
  }

private:
  static constexpr const char* kDisabled = "защита данных отключена для проверки";
  DataProtection& target_;
  FaultPlan& plan_;
};

}  // namespace mirvel::platform::testing
