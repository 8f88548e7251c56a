#include "platform/testing/faulty_registry.h"

#include <memory>

#include "core/unicode_text.h"

namespace mirvel::platform::testing {

namespace {

class FaultyKey : public RegistryKeyBackend {
public:
  FaultyKey(FaultPlan& plan, std::string subject, RegistryKey inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}

  uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data,
                       uint32_t* size) const override {
    if (auto f = plan_.check(kRegistryFacility, "query", subject_)) return f->status_or(kErrorCantRead);
    return inner_.query_value(name, type, data, size);
  }
  uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    if (auto f = plan_.check(kRegistryFacility, "set", subject_)) return f->status_or(kErrorCantWrite);
    return inner_.set_value(name, type, data);
  }
  uint32_t delete_value(std::string_view name) override {
    if (auto f = plan_.check(kRegistryFacility, "delete", subject_)) return f->status_or(kErrorCantWrite);
    return inner_.delete_value(name);
  }
  void close() override { inner_.close(); }

private:
  FaultPlan& plan_;
  std::string subject_;
  RegistryKey inner_;
};

}  // namespace

std::string FaultyRegistry::subject(RegistryHive hive, std::string_view subkey) {
  return (hive == RegistryHive::current_user ? "HKCU\\" : "HKLM\\") + to_lower_unicode(subkey);
}

void FaultyRegistry::set_fault(RegistryHive hive, std::string_view subkey, RegistryFault fault) {
  const std::string key = subject(hive, subkey);
  plan_.clear(kRegistryFacility, key);
  auto every = [&](const char* operation, uint32_t status) {
    plan_.fail_every(kRegistryFacility, operation, {.status = status}, key);
  };
  if (fault.missing) every("open", kErrorFileNotFound);
  if (fault.deny_read) every("open_for_query", kErrorAccessDenied);
  if (fault.deny_write) every("open_for_set", kErrorAccessDenied);
  if (fault.write_status != 0) {
    every("set", fault.write_status);
    every("delete", fault.write_status);
  }
  if (fault.query_status != 0) every("query", fault.query_status);
}

uint32_t FaultyRegistry::open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                                  RegistryKey* out) {
  std::string key = subject(hive, subkey);
  if (auto f = plan_.check(kRegistryFacility, "open", key)) return f->status_or(kErrorAccessDenied);
  if (access & kKeyQueryValue) {
    if (auto f = plan_.check(kRegistryFacility, "open_for_query", key)) return f->status_or(kErrorAccessDenied);
  }
  if (access & kKeySetValue) {
    if (auto f = plan_.check(kRegistryFacility, "open_for_set", key)) return f->status_or(kErrorAccessDenied);
  }
  RegistryKey inner;
  if (uint32_t s = target_.open_key(hive, subkey, access, &inner); s != kErrorSuccess) return s;
  *out = RegistryKey(std::make_unique<FaultyKey>(plan_, std::move(key), std::move(inner)));
  return kErrorSuccess;
}

bool FaultyRegistry::internet_set_option(uint32_t option) {
  if (plan_.check(kRegistryFacility, "internet_set_option")) return false;
  return target_.internet_set_option(option);
}

bool FaultyRegistry::broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) {
  if (plan_.check(kRegistryFacility, "broadcast_setting_change")) return false;
  return target_.broadcast_setting_change(area, flags, timeout_ms);
}

}  // namespace mirvel::platform::testing
