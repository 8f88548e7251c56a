/*
 * Fails registry calls by a plan, answering status codes rather than Error objects. set_fault
 * translates a RegistryFault into plan rules for one key; open_key asks about those for opening,
 * and the FaultyKey it hands out asks about those for reading, setting and deleting. Both sides
 * build the subject with the same function, so the rules match.
 */
#include "platform/testing/faulty_registry.h"

#include <memory>

#include "core/unicode_text.h"

namespace mirvel::platform::testing {

namespace {

// A failing call that answers the fault's status, or `fallback` when it gives none.
auto status_or(uint32_t fallback) {
  // Captures the fallback by value because the lambda outlives this call.
  return [fallback](const Fault& f) { return f.status_or(fallback); };
}

// A key's calls answer the registry's own status; reads and writes fail with their own.
class FaultyKey : public GatedHandle<RegistryKeyBackend, RegistryKey> {
public:
  using GatedHandle::GatedHandle;

  // On a fault type, data and size are left as the caller set them, so they mean nothing unless
  // the status is success.
  uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const override {
    return pass_or("query", status_or(kErrorCantRead), [&] { return inner_.query_value(name, type, data, size); });
  }
  uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    return pass_or("set", status_or(kErrorCantWrite), [&] { return inner_.set_value(name, type, data); });
  }
  uint32_t delete_value(std::string_view name) override {
    return pass_or("delete", status_or(kErrorCantWrite), [&] { return inner_.delete_value(name); });
  }
  void close() override { inner_.close(); }
};

}  // namespace

// Registry key names ignore case, so the subkey is lowered to make every spelling one subject:
// "Software\App" under the current user gives "HKCU\software\app". Any other hive counts as HKLM.
std::string FaultyRegistry::subject(RegistryHive hive, std::string_view subkey) {
  return (hive == RegistryHive::current_user ? "HKCU\\" : "HKLM\\") + to_lower_unicode(subkey);
}

void FaultyRegistry::set_fault(RegistryHive hive, std::string_view subkey, RegistryFault fault) {
  const std::string key = subject(hive, subkey);
  FaultPlan& plan = gate_.plan();
  // Clearing first makes each call replace the key's earlier rules instead of adding to them; a
  // fault with nothing set just removes them.
  plan.clear(kRegistryFacility, key);
  auto every = [&](const char* operation, uint32_t status) {
    plan.fail_every(kRegistryFacility, operation, {.status = status}, key);
  };
  // open_key asks "open" first, so a key both missing and denied answers kErrorFileNotFound.
  if (fault.missing) every("open", kErrorFileNotFound);
  if (fault.deny_read) every("open_for_query", kErrorAccessDenied);
  if (fault.deny_write) every("open_for_set", kErrorAccessDenied);
  // Unlike deny_write, which stops the opening, this lets the key open and fails the changes made
  // through it.
  if (fault.write_status != 0) {
    every("set", fault.write_status);
    every("delete", fault.write_status);
  }
  if (fault.query_status != 0) every("query", fault.query_status);
}

uint32_t FaultyRegistry::open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                                  RegistryKey* out) {
  std::string key = subject(hive, subkey);
  // An open asks the plan as any open, then once more for each access it asks.
  if (auto f = gate_.check("open", key)) return f->status_or(kErrorAccessDenied);
  if (access & kKeyQueryValue) {
    if (auto f = gate_.check("open_for_query", key)) return f->status_or(kErrorAccessDenied);
  }
  if (access & kKeySetValue) {
    if (auto f = gate_.check("open_for_set", key)) return f->status_or(kErrorAccessDenied);
  }
  // The real key is opened into a local, so out is assigned only on success and a failure of the
  // target returns its own status.
  RegistryKey inner;
  if (uint32_t s = target_.open_key(hive, subkey, access, &inner); s != kErrorSuccess) return s;
  *out = RegistryKey(std::make_unique<FaultyKey>(gate_, std::move(key), std::move(inner)));
  return kErrorSuccess;
}

bool FaultyRegistry::internet_set_option(uint32_t option) {
  return gate_.pass_or("internet_set_option", {}, answering(false),
                       [&] { return target_.internet_set_option(option); });
}

// The area is not a subject, so a rule fails broadcasts for every area alike.
bool FaultyRegistry::broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) {
  return gate_.pass_or("broadcast_setting_change", {}, answering(false),
                       [&] { return target_.broadcast_setting_change(area, flags, timeout_ms); });
}

}  // namespace mirvel::platform::testing
