#pragma once
// A registry that fails on demand, in front of another one (LevelDB's ErrorEnv for the
// registry): faults are set per key (hive and path, any letter case) and leave the stored values
// alone; everything else goes through to the target. Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/registry.h"

namespace mirvel::platform::testing {

struct RegistryFault {
  bool missing = false;       // open answers kErrorFileNotFound
  bool deny_read = false;     // open with query access answers kErrorAccessDenied
  bool deny_write = false;    // open with set access answers kErrorAccessDenied
  uint32_t write_status = 0;  // non-zero: set and delete answer it and change nothing
  uint32_t query_status = 0;  // non-zero: queries answer it (kErrorBadDb: a damaged store)
};

class FaultyRegistry : public Registry {
public:
  explicit FaultyRegistry(Registry& target) : target_(target) {}

  void set_fault(RegistryHive hive, std::string_view subkey, RegistryFault fault);
  void clear_faults();

  uint32_t open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                    RegistryKey* out) override;
  bool internet_set_option(uint32_t option) override { return target_.internet_set_option(option); }
  bool broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) override {
    return target_.broadcast_setting_change(area, flags, timeout_ms);
  }

  // The fault now in force for a key.
  RegistryFault fault_for(RegistryHive hive, std::string_view subkey) const;

private:
  Registry& target_;
  mutable std::mutex mu_;
  std::map<std::pair<RegistryHive, std::string>, RegistryFault> faults_;
};

}  // namespace mirvel::platform::testing
