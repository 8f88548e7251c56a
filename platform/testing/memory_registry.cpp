/*
 * Registry keys are kept in a map from hive and lowercased path to a list of values. open_key
 * checks the rights and hands out a MemoryKey, which remembers the path and the access instead of
 * a pointer into the map and looks the key up again under the owner's mutex at each read or
 * change. Changes made through a key are reported to record() after that mutex is released,
 * because record() takes it again and then calls the observer. The put, create and remove helpers
 * change the same map but report nothing.
 */
#include "platform/testing/memory_registry.h"

#include "core/unicode_text.h"

namespace mirvel::platform::testing {

namespace {

// Applied to paths and names on storing and on looking up; a lookup that left it out would miss
// keys that exist.
std::string fold(std::string_view text) { return to_lower_unicode(text); }

std::string key_name(RegistryHive hive, std::string_view path) {
  return std::string(hive == RegistryHive::current_user ? "HKCU\\" : "HKLM\\") + std::string(path);
}

}  // namespace

class MemoryKey : public RegistryKeyBackend {
public:
  MemoryKey(MemoryRegistry& owner, RegistryHive hive, std::string path, uint32_t access)
      : owner_(owner), hive_(hive), path_(std::move(path)), access_(access) {}

  uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data,
                       uint32_t* size) const override {
    // The access was fixed when the key was opened, so it is tested without the lock. Lacking the
    // right hides whether the value exists.
    if (!(access_ & kKeyQueryValue)) return kErrorAccessDenied;
    std::lock_guard lock(owner_.mu_);
    auto* values = find_key();
    if (!values) return kErrorFileNotFound;
    auto it = find_value(*values, name);
    if (it == values->end()) return kErrorFileNotFound;
    return answer_query(it->type, it->data, type, data, size);
  }

  uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    if (!(access_ & kKeySetValue)) return kErrorAccessDenied;
    {
      std::lock_guard lock(owner_.mu_);
      auto* values = find_key();
      if (!values) return kErrorFileNotFound;
      auto it = find_value(*values, name);
      std::vector<uint8_t> bytes(data.begin(), data.end());
      if (it == values->end()) {
        // A new value keeps this spelling for good. If "Path" exists and "PATH" is set, the type
        // and data change, the stored name stays "Path", and the event says "PATH".
        values->push_back({std::string(name), type, std::move(bytes)});
      } else {
        it->type = type;
        it->data = std::move(bytes);
      }
    }
    // Outside the block above: record() locks mu_ itself, and a std::mutex must not be locked
    // twice by one thread.
    owner_.record("set " + key_name(hive_, path_) + " " + std::string(name));
    return kErrorSuccess;
  }

  uint32_t delete_value(std::string_view name) override {
    if (!(access_ & kKeySetValue)) return kErrorAccessDenied;
    {
      std::lock_guard lock(owner_.mu_);
      auto* values = find_key();
      if (!values) return kErrorFileNotFound;
      auto it = find_value(*values, name);
      // A missing value is an error and leaves no event, unlike remove_value(), which ignores it.
      if (it == values->end()) return kErrorFileNotFound;
      values->erase(it);
    }
    owner_.record("delete " + key_name(hive_, path_) + " " + std::string(name));
    return kErrorSuccess;
  }

  void close() override {
    {
      std::lock_guard lock(owner_.mu_);
      --owner_.open_keys_;
    }
    // A key opened only for reading is counted as closed but leaves no event.
    if (access_ & kKeySetValue) owner_.record("close " + key_name(hive_, path_));
  }

private:
  using Values = std::vector<MemoryRegistry::Value>;

  // The caller must hold mu_. The pointer leads into a map node, which stays put when other keys
  // are added.
  Values* find_key() const {
    auto it = owner_.keys_.find({hive_, fold(path_)});
    return it == owner_.keys_.end() ? nullptr : &it->second;
  }
  static Values::iterator find_value(Values& values, std::string_view name) {
    std::string folded = fold(name);
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (fold(it->name) == folded) return it;
    }
    return values.end();
  }

  MemoryRegistry& owner_;
  RegistryHive hive_;
  std::string path_;
  uint32_t access_;
};

MemoryRegistry::MemoryRegistry() {
  // create_key() records nothing, so a new registry starts with an empty event list.
  create_key(RegistryHive::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
  create_key(RegistryHive::current_user, "Environment");
  create_key(RegistryHive::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  create_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography");
}

uint32_t MemoryRegistry::open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                                  RegistryKey* out) {
  {
    std::lock_guard lock(mu_);
    // A missing key is reported before missing rights. `*out` is assigned only on success.
    if (!keys_.contains({hive, fold(subkey)})) return kErrorFileNotFound;
    // Looked at only on opening, so a key already open for writing keeps that right after
    // set_machine_writable(false). Reading the machine's keys needs no switch.
    if (hive == RegistryHive::local_machine && (access & kKeySetValue) && !machine_writable_) {
      return kErrorAccessDenied;
    }
    // Logged and counted under the same lock as the checks, so failed opens appear in neither.
    opens_.push_back({hive, std::string(subkey), access});
    ++open_keys_;
  }
  *out = RegistryKey(std::make_unique<MemoryKey>(*this, hive, std::string(subkey), access));
  return kErrorSuccess;
}

bool MemoryRegistry::internet_set_option(uint32_t option) {
  record("internet option " + std::to_string(option));
  return true;
}

bool MemoryRegistry::broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) {
  record("broadcast WM_SETTINGCHANGE " + std::string(area) + " flags " + std::to_string(flags) +
         " timeout " + std::to_string(timeout_ms));
  return true;
}

std::vector<MemoryRegistry::Open> MemoryRegistry::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<std::string> MemoryRegistry::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void MemoryRegistry::clear_events() {
  std::lock_guard lock(mu_);
  // The opens are a separate list and stay.
  events_.clear();
}

void MemoryRegistry::set_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

int MemoryRegistry::open_key_count() const {
  std::lock_guard lock(mu_);
  return open_keys_;
}

void MemoryRegistry::create_key(RegistryHive hive, std::string_view path) {
  std::lock_guard lock(mu_);
  keys_.try_emplace({hive, fold(path)});
}

void MemoryRegistry::put_value(RegistryHive hive, std::string_view path, std::string_view name,
                               uint32_t type, std::vector<uint8_t> data) {
  std::lock_guard lock(mu_);
  // operator[] creates the key when it is missing, where set_value() would answer
  // kErrorFileNotFound.
  auto& values = keys_[{hive, fold(path)}];
  std::string folded = fold(name);
  for (auto& v : values) {
    if (fold(v.name) == folded) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  values.push_back({std::string(name), type, std::move(data)});
}

void MemoryRegistry::put_text(RegistryHive hive, std::string_view path, std::string_view name,
                              std::string_view text) {
  put_value(hive, path, name, kRegSz, reg_sz_data(text));
}

void MemoryRegistry::remove_value(RegistryHive hive, std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  auto key = keys_.find({hive, fold(path)});
  if (key == keys_.end()) return;
  std::string folded = fold(name);
  std::erase_if(key->second, [&](const Value& v) { return fold(v.name) == folded; });
}

void MemoryRegistry::set_machine_writable(bool writable) {
  std::lock_guard lock(mu_);
  machine_writable_ = writable;
}

// Must be called without mu_ held. The observer is copied under the lock and called after it, so
// it may call events() or even set_observer(), and stays alive if another thread replaces it
// meanwhile. With several threads, calls of the observer may overlap.
void MemoryRegistry::record(std::string event) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    observer = observer_;
  }
  if (observer) observer(event);
}

}  // namespace mirvel::platform::testing
