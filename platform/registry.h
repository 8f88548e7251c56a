#pragma once
// The registry, shaped like the Win32 calls the desktop program makes (RegOpenKeyExW,
// RegQueryValueExW, RegSetValueExW, RegDeleteValueW, RegCloseKey) and answering Windows status
// numbers, which appear in the program's messages, with the two notifications of a change
// (InternetSetOptionW, the WM_SETTINGCHANGE broadcast). The programs reach it through Env.
//
// On Linux it is a store of our own, and nobody listens to the notifications. The current
// user's keys live in files beside the per-user data folder ($XDG_CONFIG_HOME/mirvel-registry),
// the machine's under the machine folder (relocated by MIRVEL_ROOT). Each key is one file, replaced whole on every change (temporary file
// and rename, under a lock shared by processes), so a reader never sees half a change. Value names
// and key paths are compared without regard to letter case, as on Windows: HTTP_PROXY and
// http_proxy are one value, which keeps the spelling it was created with.
//
// The keys that every Windows profile has exist from the start: under the current user
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings", "Environment" and
// "Software\Microsoft\Windows\CurrentVersion\Run"; under the machine "SOFTWARE\Microsoft\Cryptography",
// whose MachineGuid is read from /etc/machine-id (under MIRVEL_ROOT). Other keys do not exist.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::platform {

enum class RegistryHive { current_user, local_machine };

// Access masks.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;

// Value types.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegDword = 4;

// Status numbers.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorBadDb = 1009;
inline constexpr uint32_t kErrorCantRead = 1012;
inline constexpr uint32_t kErrorCantWrite = 1013;

class RegistryKeyBackend;

// An open key. Move-only; closes itself when destroyed, but callers close explicitly where the
// order of closing matters. A key that is not open answers kErrorInvalidHandle.
class RegistryKey {
public:
  RegistryKey() = default;
  // A key the backend opened.
  explicit RegistryKey(std::unique_ptr<RegistryKeyBackend> backend);
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  bool is_open() const { return backend_ != nullptr; }

  // RegQueryValueExW. `type`, `data` and `size` may each be null. With `data` null only the size
  // is asked for, which succeeds for any type and size. With `data` given, *size is the buffer's
  // size on entry; when the value does not fit the answer is kErrorMoreData and *size the size
  // needed. A missing value is kErrorFileNotFound. Needs kKeyQueryValue access.
  uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const;

  // RegSetValueExW: creates or replaces the value. Needs kKeySetValue access.
  uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data);

  // RegDeleteValueW: kErrorFileNotFound when there is no such value. Needs kKeySetValue access.
  uint32_t delete_value(std::string_view name);

  // RegCloseKey. Closing a closed key does nothing.
  void close();

private:
  std::unique_ptr<RegistryKeyBackend> backend_;
};

// What a backend's open key does; RegistryKey forwards to it while it is open and closes it
// once. Each call has the meaning of the RegistryKey call of the same name, access checks
// included.
class RegistryKeyBackend {
public:
  virtual ~RegistryKeyBackend() = default;
  virtual uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data,
                               uint32_t* size) const = 0;
  virtual uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) = 0;
  virtual uint32_t delete_value(std::string_view name) = 0;
  virtual void close() = 0;
};

// RegQueryValueExW's answer for a value found with `value_type` and `value`, by the rules of
// RegistryKey::query_value; for backends.
uint32_t answer_query(uint32_t value_type, std::span<const uint8_t> value, uint32_t* type, uint8_t* data,
                      uint32_t* size);

// InternetSetOptionW options.
inline constexpr uint32_t kInternetOptionRefresh = 37;
inline constexpr uint32_t kInternetOptionSettingsChanged = 39;

// SendMessageTimeoutW flags.
inline constexpr uint32_t kSmtoAbortIfHung = 0x0002;

// The registry and the notifications that tell the rest of the system about changes to it.
// Thread-safe: every call may come from any thread.
class Registry {
public:
  virtual ~Registry() = default;

  // RegOpenKeyExW: kErrorSuccess and an open key in *out (closing what *out held),
  // kErrorFileNotFound for a key that does not exist, kErrorAccessDenied when the access is
  // refused; *out is left alone on failure.
  virtual uint32_t open_key(RegistryHive hive, std::string_view subkey, uint32_t access,
                            RegistryKey* out) = 0;

  // InternetSetOptionW(NULL, option, NULL, 0): tells WinINet that its settings changed. True on
  // success.
  virtual bool internet_set_option(uint32_t option) = 0;

  // SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, area, flags, timeout_ms, NULL).
  // Never blocks longer than timeout_ms. True on success.
  virtual bool broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) = 0;
};

// Text values as the Windows calls carry them: UTF-16LE with a terminating NUL, the NUL counted in
// the size. Invalid UTF-8 becomes U+FFFD.
std::vector<uint8_t> reg_sz_data(std::string_view utf8);

// A text value read back: (size / 2) UTF-16 units less one for the terminating NUL (less nothing
// when fewer than 2 bytes came), each invalid unit U+FFFD. The value's type is not looked at.
std::string reg_sz_text(std::span<const uint8_t> data);

}  // namespace mirvel::platform
