#pragma once
// A registry that fails by a FaultPlan, in front of another one; everything that does not fail
// goes through to the target and failures change nothing there. Facility "registry"; the
// subject of a key's calls is its hive and folded path ("HKCU\environment"), the notifications
// have none. Operations and what they answer when the fault gives no status:
//   open              every open                        kErrorAccessDenied
//   open_for_query    an open asking kKeyQueryValue     kErrorAccessDenied
//   open_for_set      an open asking kKeySetValue       kErrorAccessDenied
//   query / set / delete   the calls of an open key     kErrorCantRead / kErrorCantWrite
//   internet_set_option / broadcast_setting_change      false
// The plan is asked at each call, so a rule added while a key is open takes effect at once.
// Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kRegistryFacility[] = "registry";

// Faults that stay on a key until changed: a short form of the plan's rules.
struct RegistryFault {
  bool missing = false;       // open answers kErrorFileNotFound
  bool deny_read = false;     // open with query access answers kErrorAccessDenied
  bool deny_write = false;    // open with set access answers kErrorAccessDenied
  uint32_t write_status = 0;  // non-zero: set and delete answer it and change nothing
  uint32_t query_status = 0;  // non-zero: queries answer it (kErrorBadDb: a damaged store)
};

class FaultyRegistry : public Registry {
public:
  FaultyRegistry(Registry& target, FaultPlan& plan) : target_(target), gate_(plan, kRegistryFacility) {}

  // The plan's subject for a key, as the wrapper names it.
  static std::string subject(RegistryHive hive, std::string_view subkey);

  // Replaces every rule of the plan on that key (any letter case) with the ones of `fault`.
  void set_fault(RegistryHive hive, std::string_view subkey, RegistryFault fault);
  // Removes every rule of the registry.
  void clear_faults() { gate_.plan().clear(kRegistryFacility); }
  FaultPlan& plan() { return gate_.plan(); }

  uint32_t open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                    RegistryKey* out) override;
  bool internet_set_option(uint32_t option) override;
  bool broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) override;

private:
  Registry& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing
