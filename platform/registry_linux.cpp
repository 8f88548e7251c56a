/*
 * Keeps each key as a JSON file whose value data is hex text, and goes back to the disk on each
 * query or change, holding no values between calls. Opening checks that the key is predefined or
 * has a file and that the access is allowed; the key object then carries hive, path and access.
 * Queries load the file without a lock, relying on its being replaced whole. Changes pass through
 * one function that locks the hive, loads, edits and saves. The machine GUID stands apart: it is
 * read from the machine id file and cannot be changed.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/unicode_text.h"
#include "platform/backend/file_replacement.h"
#include "platform/os_error.h"
#include "platform/backend/owner_only_files.h"
#include "platform/paths.h"
#include "platform/backend_linux.h"
#include "platform/registry.h"

namespace mirvel::platform {

namespace {

namespace fs = std::filesystem;

// These are compared with folded text, so they must be written in lower case.
constexpr std::string_view kCryptographyKey = "software\\microsoft\\cryptography";
constexpr std::string_view kMachineGuid = "machineguid";

// One stored value: its name as first spelled, its type number and its raw bytes, which are kept
// without checking them against the type.
struct Value {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// Key paths and value names are compared in this form.
std::string fold(std::string_view text) { return to_lower_unicode(text); }

// Expects a path already folded. These keys open even before they have a file; the file appears
// with the first change.
bool is_predefined(RegistryHive hive, const std::string& folded) {
  if (hive == RegistryHive::local_machine) return folded == kCryptographyKey;
  return folded == "software\\microsoft\\windows\\currentversion\\internet settings" ||
         folded == "environment" || folded == "software\\microsoft\\windows\\currentversion\\run";
}

// Where the hives and the machine id are, fixed when the registry is made.
struct Places {
  fs::path machine_hive;
  // Without a per-user folder the current user's hive has no place: its keys do not open.
  std::optional<fs::path> user_hive;
  fs::path machine_id;
};
using PlacesRef = std::shared_ptr<const Places>;

// The result is constant and shared, so keys can go on using it after the registry that opened
// them is gone.
PlacesRef places_of(const Paths& paths) {
  auto user = paths.user_side_dir("mirvel-registry");
  return std::make_shared<const Places>(Places{
      paths.machine_path("/var/lib/mirvel-registry"),
      user ? std::optional<fs::path>(*user) : std::nullopt,
      paths.machine_path("/etc/machine-id"),
  });
}

std::optional<fs::path> hive_dir(const Places& places, RegistryHive hive) {
  if (hive == RegistryHive::local_machine) return places.machine_hive;
  return places.user_hive;
}

// One file per key, named after the folded path with every byte outside [a-z0-9._-] escaped.
std::optional<fs::path> key_file(const Places& places, RegistryHive hive, const std::string& folded) {
  static const char* hex = "0123456789abcdef";
  std::string name;
  for (unsigned char c : folded) {
    // "environment" becomes "environment.key" and "software\microsoft" becomes
    // "software%5cmicrosoft.key". The percent sign is itself escaped, as %25, so two different
    // paths cannot share a file, and a slash becomes %2f, so a path cannot name another directory.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 0xF];
    }
  }
  auto dir = hive_dir(places, hive);
  if (!dir) return std::nullopt;
  return *dir / (name + ".key");
}

// Refusals and full disks have a status of their own; for other errors the caller's fallback tells
// whether it was reading or writing.
uint32_t status_from_errno(int err, uint32_t fallback) {
  switch (err) {
    case EACCES: case EPERM: case EROFS: return kErrorAccessDenied;
    case ENOSPC: case EDQUOT: return kErrorDiskFull;
    default: return fallback;
  }
}

uint32_t status_from_error(const Error& e, uint32_t fallback) {
  return status_from_errno(os_error_code(e), fallback);
}

// Reads a whole file; nullopt with the errno in *err on failure.
std::optional<std::string> read_file(const fs::path& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string to_hex(const std::vector<uint8_t>& data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_hex(const std::string& text) {
  // Each byte takes two digits, so an odd length means damaged text. Capitals are refused as well,
  // since to_hex writes lower case.
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f" the digits are 4 and 15, giving 4 * 16 + 15 = 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The values of a key; a key without a file has none.
uint32_t load_values(const fs::path& file, std::vector<Value>* values) {
  values->clear();
  int err = 0;
  auto text = read_file(file, &err);
  // A missing file is success with no values, which is how a predefined key starts out. Other read
  // errors are reported, so that a change does not replace an unreadable file with a nearly empty
  // one.
  if (!text) return err == ENOENT ? kErrorSuccess : status_from_errno(err, kErrorCantRead);
  try {
    auto doc = nlohmann::json::parse(*text);
    for (const auto& v : doc.at("values")) {
      auto data = from_hex(v.at("data").get<std::string>());
      if (!data) return kErrorBadDb;
      values->push_back({v.at("name").get<std::string>(), v.at("type").get<uint32_t>(),
                         std::move(*data)});
    }
  } catch (const nlohmann::json::exception&) {
    // Reached for text that is not JSON and for fields that are absent or of the wrong kind.
    // Values read before the fault are dropped.
    values->clear();
    return kErrorBadDb;
  }
  return kErrorSuccess;
}

// Replaces the key's file whole: a reader sees the old values or the new ones.
uint32_t save_values(const fs::path& file, const std::string& key_path,
                     const std::vector<Value>& values) {
  nlohmann::json doc;
  doc["key"] = key_path;
  doc["values"] = nlohmann::json::array();
  for (const auto& v : values) {
    doc["values"].push_back({{"name", v.name}, {"type", v.type}, {"data", to_hex(v.data)}});
  }
  // With the replace handler, invalid UTF-8 in a path or name is written as U+FFFD; the default
  // handler would throw out of this function.
  std::string text = doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  Status s = replace_file(file, text, FileAccess::owner_only);
  return s ? kErrorSuccess : status_from_error(s.error(), kErrorCantWrite);
}

// Holds the hive's lock file, so the read-change-write of one key is not interleaved with
// another process's.
class HiveLock {
public:
  // The constructor cannot return a status, so it records one; the caller must check status()
  // before relying on the lock.
  explicit HiveLock(const fs::path& dir) {
    if (Status s = ensure_private_dir(dir); !s) {
      status_ = status_from_error(s.error(), kErrorCantWrite);
      return;
    }
    // The lock has its own file because the key files are replaced by rename: a lock on one of
    // those would stay with the old file while others opened the new one. O_NOFOLLOW makes the
    // open fail when ".lock" is a symbolic link.
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      status_ = status_from_errno(errno, kErrorCantWrite);
      return;
    }
    // Waits as long as another holder keeps the lock, and resumes waiting after a signal.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~HiveLock() {
    // Closing the descriptor is what releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  uint32_t status() const { return status_; }

private:
  int fd_ = -1;
  uint32_t status_ = kErrorSuccess;
};

// The key must come in folded; the name is folded here.
bool is_machine_guid(RegistryHive hive, const std::string& folded_key, std::string_view name) {
  return hive == RegistryHive::local_machine && folded_key == kCryptographyKey &&
         fold(name) == kMachineGuid;
}

// MachineGuid is the machine id the system already keeps.
uint32_t machine_guid(const Places& places, Value* out) {
  int err = 0;
  auto text = read_file(places.machine_id, &err);
  // Without a machine id file the value is missing, though its key still opens.
  if (!text) return err == ENOENT ? kErrorFileNotFound : status_from_errno(err, kErrorCantRead);
  *out = {"MachineGuid", kRegSz, reg_sz_data(*text)};
  return kErrorSuccess;
}

// Names are folded on both sides, so "HTTP_PROXY" finds "http_proxy". The iterator holds only
// until the vector is changed.
std::vector<Value>::iterator find_value(std::vector<Value>& values, std::string_view name) {
  std::string folded = fold(name);
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (fold(it->name) == folded) return it;
  }
  return values.end();
}

// The one road of every change to a key's values: refused for the machine GUID, then load,
// edit and save under the hive's lock.
uint32_t change_values(const Places& places, RegistryHive hive, const std::string& path, std::string_view name,
                       const std::function<uint32_t(std::vector<Value>&)>& edit) {
  std::string folded_key = fold(path);
  if (is_machine_guid(hive, folded_key, name)) return kErrorAccessDenied;
  auto file = key_file(places, hive, folded_key);
  if (!file) return kErrorFileNotFound;
  // The lock comes before the load. If two processes each loaded first and then added a value, the
  // later save would drop the other's value. The file's parent is the hive's folder, so one lock
  // covers all its keys.
  HiveLock lock(file->parent_path());
  if (lock.status() != kErrorSuccess) return lock.status();
  std::vector<Value> values;
  if (uint32_t s = load_values(*file, &values); s != kErrorSuccess) return s;
  // A failed edit ends here with nothing written, so deleting an absent value leaves the file
  // untouched.
  if (uint32_t s = edit(values); s != kErrorSuccess) return s;
  return save_values(*file, path, values);
}

// An open key holds no file descriptor and no copy of the values. Each query therefore sees what
// other keys and processes have saved since it was opened.
class LinuxKey : public RegistryKeyBackend {
public:
  LinuxKey(PlacesRef places, RegistryHive hive, std::string path, uint32_t access)
      : places_(std::move(places)), hive_(hive), path_(std::move(path)), access_(access) {}

  uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data,
                       uint32_t* size) const override {
    // One bit of the mask decides. kKeyRead (0x20019) contains 0x0001 and may query; kKeyWrite
    // (0x20006) does not, so a key opened with it alone is refused here.
    if (!(access_ & kKeyQueryValue)) return kErrorAccessDenied;
    std::string folded_key = fold(path_);
    Value value;
    // This test comes before the stored values are looked at, so the GUID is answered from the
    // machine id alone.
    if (is_machine_guid(hive_, folded_key, name)) {
      if (uint32_t s = machine_guid(*places_, &value); s != kErrorSuccess) return s;
    } else {
      auto file = key_file(*places_, hive_, folded_key);
      if (!file) return kErrorFileNotFound;
      std::vector<Value> values;
      if (uint32_t s = load_values(*file, &values); s != kErrorSuccess) return s;
      auto it = find_value(values, name);
      if (it == values.end()) return kErrorFileNotFound;
      value = std::move(*it);
    }
    return answer_query(value.type, value.data, type, data, size);
  }

  uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    if (!(access_ & kKeySetValue)) return kErrorAccessDenied;
    // Capturing by reference is sound because change_values runs the edit before it returns.
    return change_values(*places_, hive_, path_, name, [&](std::vector<Value>& values) {
      auto it = find_value(values, name);
      std::vector<uint8_t> bytes(data.begin(), data.end());
      if (it == values.end()) {
        values.push_back({std::string(name), type, std::move(bytes)});
      } else {
        // The name is left alone, so setting "http_proxy" over "HTTP_PROXY" keeps the capitals.
        it->type = type;
        it->data = std::move(bytes);
      }
      return kErrorSuccess;
    });
  }

  uint32_t delete_value(std::string_view name) override {
    if (!(access_ & kKeySetValue)) return kErrorAccessDenied;
    return change_values(*places_, hive_, path_, name, [&](std::vector<Value>& values) {
      auto it = find_value(values, name);
      // This answer also stops change_values from saving.
      if (it == values.end()) return kErrorFileNotFound;
      values.erase(it);
      return kErrorSuccess;
    });
  }

  // Nothing is held between calls, so there is nothing to release.
  void close() override {}

private:
  PlacesRef places_;
  RegistryHive hive_;
  std::string path_;  // as the caller spelled it
  uint32_t access_;
};

class LinuxRegistry : public Registry {
public:
  explicit LinuxRegistry(const Paths& paths) : places_(places_of(paths)) {}

  uint32_t open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                    RegistryKey* out) override {
    std::string folded = fold(subkey);
    auto file = key_file(*places_, hive, folded);
    if (!file) return kErrorFileNotFound;  // no per-user folder: no current user's keys
    std::error_code ec;
    // A failed existence check counts as no key. Absence is tested before access, so an ordinary
    // user asking to write a missing machine key is told it is not found, not that access is
    // denied.
    if (!is_predefined(hive, folded) && !fs::exists(*file, ec)) return kErrorFileNotFound;
    // The machine's keys are the administrator's to change.
    if (hive == RegistryHive::local_machine && (access & kKeySetValue) && ::geteuid() != 0) {
      // Only the set-value bit is tested, so kKeyRead on a machine key passes for any user.
      return kErrorAccessDenied;
    }
    *out = RegistryKey(std::make_unique<LinuxKey>(places_, hive, std::string(subkey), access));
    return kErrorSuccess;
  }

  // Nobody listens here: both are over at once.
  bool internet_set_option(uint32_t) override { return true; }
  bool broadcast_setting_change(std::string_view, uint32_t, uint32_t) override { return true; }

private:
  PlacesRef places_;
};

}  // namespace

std::unique_ptr<Registry> linux_backend::make_registry(const Paths& paths) {
  return std::make_unique<LinuxRegistry>(paths);
}

}  // namespace mirvel::platform
