/*
 * Puts injected errors in front of a target registry. open_key checks the key's fault first, then
 * opens the target's key and wraps it in a FaultyKey, which asks fault_for again at each query,
 * set and delete. The faults sit in one map guarded by mu_, and fault_for returns a copy, so no
 * target call runs under that lock.
 */
#include "platform/testing/faulty_registry.h"

#include <memory>

#include "core/unicode_text.h"

namespace mirvel::platform::testing {

namespace {

// The target's key, with the write fault looked up at each change, so a fault set while the key
// is open takes effect at once.
class FaultyKey : public RegistryKeyBackend {
public:
  FaultyKey(const FaultyRegistry& faults, RegistryHive hive, std::string path, RegistryKey inner)
      : faults_(faults), hive_(hive), path_(std::move(path)), inner_(std::move(inner)) {}

  uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data,
                       uint32_t* size) const override {
    if (uint32_t s = faults_.fault_for(hive_, path_).query_status; s != 0) return s;
    return inner_.query_value(name, type, data, size);
  }
  uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    if (uint32_t s = faults_.fault_for(hive_, path_).write_status; s != 0) return s;
    return inner_.set_value(name, type, data);
  }
  uint32_t delete_value(std::string_view name) override {
    if (uint32_t s = faults_.fault_for(hive_, path_).write_status; s != 0) return s;
    return inner_.delete_value(name);
  }
  void close() override { inner_.close(); }

private:
  // A reference, so the FaultyRegistry must outlive the keys it opened.
  const FaultyRegistry& faults_;
  RegistryHive hive_;
  std::string path_;
  RegistryKey inner_;
};

}  // namespace

void FaultyRegistry::set_fault(RegistryHive hive, std::string_view subkey, RegistryFault fault) {
  std::lock_guard lock(mu_);
  // Replaces the key's earlier fault whole, without merging flags. The match is on the exact path,
  // so a fault on a key does not reach its subkeys.
  faults_[{hive, to_lower_unicode(subkey)}] = fault;
}

void FaultyRegistry::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

RegistryFault FaultyRegistry::fault_for(RegistryHive hive, std::string_view subkey) const {
  std::lock_guard lock(mu_);
  auto it = faults_.find({hive, to_lower_unicode(subkey)});
  return it == faults_.end() ? RegistryFault{} : it->second;
}

uint32_t FaultyRegistry::open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                                  RegistryKey* out) {
  RegistryFault fault = fault_for(hive, subkey);
  if (fault.missing) return kErrorFileNotFound;
  // Only the requested rights count: under deny_read alone, an open with just kKeySetValue goes
  // through.
  if ((fault.deny_read && (access & kKeyQueryValue)) || (fault.deny_write && (access & kKeySetValue))) {
    return kErrorAccessDenied;
  }
  RegistryKey inner;
  // The target's own error is passed on and *out stays untouched.
  if (uint32_t s = target_.open_key(hive, subkey, access, &inner); s != kErrorSuccess) return s;
  *out = RegistryKey(std::make_unique<FaultyKey>(*this, hive, std::string(subkey), std::move(inner)));
  return kErrorSuccess;
}

}  // namespace mirvel::platform::testing
