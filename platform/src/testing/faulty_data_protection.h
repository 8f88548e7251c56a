#pragma once
// Data protection that fails on demand, in front of another one. Thread-safe.

#include <atomic>

#include "platform/data_protection.h"

namespace mirvel::platform::testing {

class FaultyDataProtection : public DataProtection {
public:
  explicit FaultyDataProtection(DataProtection& target) : target_(target) {}

  // While set, every protect or unprotect fails with "защита данных отключена для проверки".
  void set_failures(bool protect_fails, bool unprotect_fails) {
    protect_fails_ = protect_fails;
    unprotect_fails_ = unprotect_fails;
  }

  Result<std::vector<uint8_t>> protect(std::span<const uint8_t> data) override {
    if (protect_fails_) return Error("защита данных отключена для проверки");
    return target_.protect(data);
  }
  Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override {
    if (unprotect_fails_) return Error("защита данных отключена для проверки");
    return target_.unprotect(blob);
  }

private:
  DataProtection& target_;
  std::atomic<bool> protect_fails_{false};
  std::atomic<bool> unprotect_fails_{false};
};

}  // namespace mirvel::platform::testing
