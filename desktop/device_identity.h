#pragma once
// The per-user data folder and the device record device.json: the device id derived from the
// machine GUID, the device token (protected for the current user at rest) and the e-mail.
//
// Not safe for concurrent use: the commands run one at a time on the dispatcher's thread. Two
// processes may use the file at once: every writer puts a whole new file in place with one
// rename (the last rename wins), so a reader never meets a missing or half-written record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/env.h"

namespace mirvel::desktop {

// %APPDATA%\Mirvel: on Linux $XDG_CONFIG_HOME/Mirvel (an absolute XDG_CONFIG_HOME), else
// $HOME/.config/Mirvel. Fails with "нет переменной APPDATA" when neither can be used. Only names
// the folder; nothing is created. The writers make it private to the person (mode 0700).
Result<std::filesystem::path> app_data_dir(platform::Env& env);

struct Device {
  std::string id;
  std::optional<std::string> token;
  std::optional<std::string> email;
  bool operator==(const Device&) const = default;
};

// app_data_dir, then load_or_create_device on it.
Result<Device> current_device(platform::Env& env);

// The record in folder/device.json. A missing file is created with the derived id and no token or
// e-mail, unless another process creates one first, which is then read. A file that is empty,
// does not parse or has an empty id is replaced by such a record; the bytes of a non-empty one
// are first copied to folder/device.json.bad (the last such file only). A file that cannot be
// read at all (no access, a folder in its place) is left as it is and fails with
// "не удалось прочитать {path}": it may hold the token, and a new record would sign the person
// out.
Result<Device> load_or_create_device(platform::Env& env, const std::filesystem::path& folder);

// Writes folder/device.json through a temporary file of this writer's own beside it
// (device.json.tmp.*) and one rename; the folder is created with its parents, private to the
// person. The file is readable by its owner only; the token is stored protected, never in the
// clear: when protection fails, nothing is written. Errors, outermost first:
// "не удалось создать {folder}", "не удалось сериализовать", "не удалось записать
// {folder}/device.json.tmp", "не удалось заменить device.json", each over the system's own error;
// device.json then keeps its old content and no temporary file stays behind.
Status save_device(platform::Env& env, const std::filesystem::path& folder, const Device& device);

// The machine GUID, trimmed; nothing when it is missing, not a string, longer than 256 bytes or
// blank.
std::optional<std::string> read_machine_guid(platform::Env& env);

// "random:{ns since 1970 by env's clock}:{pid}:{heap address}": a different seed on every call of
// a running clock.
std::string fallback_device_seed(platform::Env& env);

// 64 lower-case hex digits: SHA-256 over "mirvel-desktop:" followed by the seed.
std::string derive_device_id(std::string_view seed);

// Command bodies.
Result<std::string> device_id(platform::Env& env);
Result<std::optional<std::string>> device_token(platform::Env& env);
// Replaces both fields (nullopt clears one) and saves the record.
Status remember_device(platform::Env& env, std::optional<std::string> token,
                       std::optional<std::string> email);

}  // namespace mirvel::desktop
