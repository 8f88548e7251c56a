/*
 * Reads and changes the sign-in entry through the environment's registry. Both operations open the
 * Run key with just the access they need, make one registry call, close the key and only then turn
 * the status into a result.
 */
#include "desktop/autostart.h"

#include <string>

#include "platform/env.h"
#include "platform/path_text.h"

namespace mirvel::desktop {

namespace {

using namespace platform;

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kValueName = "Mirvel";

std::string code(uint32_t status) { return "(код " + std::to_string(status) + ")"; }

}  // namespace

Result<RegistryKey> open_run_key(Env& env, uint32_t access) {
  RegistryKey key;
  uint32_t status = env.registry().open_key(RegistryHive::current_user, kRunKey, access, &key);
  if (status != kErrorSuccess) return Error("не удалось открыть ветку автозапуска " + code(status));
  return key;
}

Status set_autostart_impl(Env& env, bool on) {
  auto key = open_run_key(env, kKeyWrite);
  if (!key) return std::move(key).error();
  uint32_t status = kErrorSuccess;
  if (on) {
    auto exe = env.paths().current_exe();
    if (!exe) {
      // This return leaves before the common close below, so it has to close the key itself.
      key->close();
      return Error(exe.error().chain().back());  // the system's own text
    }
    // A Run value is a command line: without the quotes, a path with a blank in it could be split
    // at the blank.
    std::string quoted = "\"" + platform::path_text(*exe) + "\"";
    status = key->set_value(kValueName, kRegSz, reg_sz_data(quoted));
  } else {
    status = key->delete_value(kValueName);
    if (status == kErrorFileNotFound) status = kErrorSuccess;
  }
  key->close();
  if (status != kErrorSuccess) return Error("не удалось изменить автозапуск " + code(status));
  return ok_status();
}

Result<bool> autostart_enabled_impl(Env& env) {
  auto key = open_run_key(env, kKeyRead);
  if (!key) return std::move(key).error();
  // No output is asked for, because the status alone tells whether the value exists.
  uint32_t status = key->query_value(kValueName, nullptr, nullptr, nullptr);
  key->close();
  if (status == kErrorSuccess) return true;
  if (status == kErrorFileNotFound) return false;
  return Error("не удалось прочитать автозапуск " + code(status));
}

}  // namespace mirvel::desktop
