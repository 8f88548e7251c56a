#pragma once
// A registry in memory for tests, with the keys of a fresh profile (as the system's registry
// has them: Internet Settings, Environment and Run under the current user, Cryptography under
// the machine). Key paths and value names are compared without regard to letter case. It records
// what it was asked: every open, and as events every change, every close of a key opened for
// writing and every notification, in the order they happened.
//
// Thread-safe. Its keys must be closed before it is destroyed.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace mirvel::platform::testing {

class MemoryRegistry : public Registry {
public:
  MemoryRegistry();

  uint32_t open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                    RegistryKey* out) override;
  // Record "internet option {option}".
  bool internet_set_option(uint32_t option) override;
  // Records "broadcast WM_SETTINGCHANGE {area} flags {flags} timeout {timeout_ms}".
  bool broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) override;

  struct Open {
    RegistryHive hive;
    std::string path;  // as the caller spelled it
    uint32_t access;
    bool operator==(const Open&) const = default;
  };
  // Every successful open, oldest first.
  std::vector<Open> opens() const;

  // Events, oldest first: "set HKCU\{path} {name}", "delete HKCU\{path} {name}" (HKLM for the
  // machine), "close HKCU\{path}" for a key opened for writing, and the notifications.
  std::vector<std::string> events() const;
  void clear_events();
  // Called with each new event on the thread that caused it, outside the lock; an empty function
  // removes the observer.
  void set_observer(std::function<void(const std::string&)> observer);

  // Keys opened and not yet closed.
  int open_key_count() const;

  // Makes a key exist; puts a value there (creating the key) without recording anything.
  void create_key(RegistryHive hive, std::string_view path);
  void put_value(RegistryHive hive, std::string_view path, std::string_view name, uint32_t type,
                 std::vector<uint8_t> data);
  void put_text(RegistryHive hive, std::string_view path, std::string_view name, std::string_view text);
  void remove_value(RegistryHive hive, std::string_view path, std::string_view name);

  // The machine's keys open for writing only when this is on (an administrator's process).
  void set_machine_writable(bool writable);

private:
  friend class MemoryKey;
  struct Value {
    std::string name;  // as first spelled
    uint32_t type = 0;
    std::vector<uint8_t> data;
  };
  using KeyId = std::pair<RegistryHive, std::string>;  // folded path

  void record(std::string event);

  mutable std::mutex mu_;
  std::map<KeyId, std::vector<Value>> keys_;
  std::vector<Open> opens_;
  std::vector<std::string> events_;
  std::function<void(const std::string&)> observer_;
  int open_keys_ = 0;
  bool machine_writable_ = false;
};

}  // namespace mirvel::platform::testing
