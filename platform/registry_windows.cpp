/*
 * Carries registry access over to the Win32 registry API. The factory at the end decides from
 * MIRVEL_ROOT whether the real hives or a relocated tree are used, and every later open goes
 * through that choice. An opened key owns its system handle until it is closed or destroyed. Names
 * are widened on the way in, value data passes as raw bytes, and key calls return the system's own
 * result codes.
 */
#include <windows.h>
#include <wininet.h>

#include <algorithm>

#include "platform/backend_windows.h"
#include "platform/registry.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

// Where a relocated root keeps its keys: a tree of the current user's own, one branch per hive.
std::wstring relocated_base(const std::string& root_tag, RegistryHive hive) {
  return L"Software\\Mirvel-root-" + wide_text(root_tag) +
         (hive == RegistryHive::current_user ? L"\\user" : L"\\machine");
}

class WindowsKey : public RegistryKeyBackend {
public:
  explicit WindowsKey(HKEY key) : key_(key) {}
  ~WindowsKey() override { close(); }

  // `type` and `size` may be null. They are written on success and on ERROR_MORE_DATA, where the
  // size is the one needed, so a caller can grow its buffer and ask again; after other errors they
  // keep their old values.
  uint32_t query_value(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const override {
    std::wstring wname = wide_text(name);
    DWORD t = 0;
    DWORD n = size ? *size : 0;
    LSTATUS s = ::RegQueryValueExW(key_, wname.c_str(), nullptr, type ? &t : nullptr, data, size ? &n : nullptr);
    if (type && (s == ERROR_SUCCESS || s == ERROR_MORE_DATA)) *type = t;
    if (size && (s == ERROR_SUCCESS || s == ERROR_MORE_DATA)) *size = n;
    return static_cast<uint32_t>(s);
  }

  uint32_t set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) override {
    std::wstring wname = wide_text(name);
    return static_cast<uint32_t>(
        ::RegSetValueExW(key_, wname.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())));
  }

  uint32_t delete_value(std::string_view name) override {
    std::wstring wname = wide_text(name);
    return static_cast<uint32_t>(::RegDeleteValueW(key_, wname.c_str()));
  }

  void close() override {
    // Clearing the handle afterwards lets the destructor run after an explicit close without
    // closing twice.
    if (key_) ::RegCloseKey(key_);
    key_ = nullptr;
  }

private:
  HKEY key_;
};

// The system's registry. Under a relocated root (MIRVEL_ROOT, for tests) both hives live in a
// tree of the current user's own, which starts with the keys every profile has.
class WindowsRegistry : public Registry {
public:
  explicit WindowsRegistry(std::string root_tag) : root_tag_(std::move(root_tag)) {
    if (root_tag_.empty()) return;
    for (auto [hive, path] : {std::pair{RegistryHive::current_user, L"Environment"},
                              {RegistryHive::current_user, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"},
                              {RegistryHive::current_user, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
                              {RegistryHive::local_machine, L"SOFTWARE\\Microsoft\\Cryptography"}}) {
      HKEY k = nullptr;
      std::wstring full = relocated_base(root_tag_, hive) + L"\\" + path;
      // Creating a key also creates its missing parents and opens one that already exists, so a
      // second start on the same root keeps its values. A failure here is not reported.
      if (::RegCreateKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr) ==
          ERROR_SUCCESS) {
        ::RegCloseKey(k);
      }
    }
  }

  // Opens existing keys and creates none. `out` is assigned on success alone, and the new
  // WindowsKey then owns the handle.
  uint32_t open_key(RegistryHive hive, std::string_view subkey, uint32_t access, RegistryKey* out) override {
    HKEY parent = hive == RegistryHive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    std::wstring path = wide_text(subkey);
    if (!root_tag_.empty()) {
      parent = HKEY_CURRENT_USER;
      // An empty subkey means the branch itself, so no trailing backslash is added.
      path = relocated_base(root_tag_, hive) + (path.empty() ? L"" : L"\\" + path);
    }
    HKEY key = nullptr;
    LSTATUS s = ::RegOpenKeyExW(parent, path.c_str(), 0, access, &key);
    if (s != ERROR_SUCCESS) return static_cast<uint32_t>(s);
    *out = RegistryKey(std::make_unique<WindowsKey>(key));
    return kErrorSuccess;
  }

  bool internet_set_option(uint32_t option) override {
    return ::InternetSetOptionW(nullptr, option, nullptr, 0) != FALSE;
  }

  bool broadcast_setting_change(std::string_view area, uint32_t flags, uint32_t timeout_ms) override {
    std::wstring warea = wide_text(area);
    // The call is synchronous, so `warea` outlives its use. For a broadcast the timeout applies
    // per window, so the total wait can exceed `timeout_ms`.
    return ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(warea.c_str()), flags,
                                 timeout_ms, nullptr) != 0;
  }

private:
  const std::string root_tag_;
};

}  // namespace

std::unique_ptr<Registry> windows_backend::make_registry(const Paths& paths, const ProcessEnvironment& env) {
  std::string root = env.value("MIRVEL_ROOT");
  if (root.empty()) return std::make_unique<WindowsRegistry>("");
  // The tag of the root's pipe name, so a root's keys and its pipe go together.
  std::wstring pipe = paths.service_pipe_path().native();
  // A pipe name ending in "-ab12" gives "ab12". Without a dash, npos + 1 wraps to 0 and the whole
  // name is the tag.
  return std::make_unique<WindowsRegistry>(utf8_text(pipe.substr(pipe.rfind(L'-') + 1)));
}

}  // namespace mirvel::platform
