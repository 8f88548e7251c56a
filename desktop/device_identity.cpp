#include "desktop/device_identity.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "core/subscription.h"
#include "core/unicode_text.h"
#include "desktop/record_json.h"
#include "platform/data_protection.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace mirvel::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeviceIdPrefix = "mirvel-desktop:";
constexpr uint32_t kGuidBufferBytes = 256;

using platform::path_text;

// A stored token: protected base64 as written by save_device, or a token kept in the clear by an
// older file, which is taken as it is.
std::string token_from_file(platform::Env& env, const std::string& text) {
  if (auto blob = decode_base64(text, Base64Padding::required)) {
    if (auto plain = env.data_protection().unprotect(
            std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()))) {
      std::string token(plain->begin(), plain->end());
      if (is_valid_utf8(token)) return token;
    }
  }
  return text;
}

std::optional<Device> parse_device(platform::Env& env, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  RecordFields f(doc.value().root(), {"id", "token", "email"}, 1, 3);
  if (!f.ok() || !f[0].is_string()) return std::nullopt;
  for (size_t i : {1, 2}) {
    if (!f[i].is_null() && !f[i].is_string()) return std::nullopt;
  }
  Device d;
  d.id = std::string(f[0].as_string());
  if (f[1].is_string()) d.token = token_from_file(env, std::string(f[1].as_string()));
  if (f[2].is_string()) d.email = std::string(f[2].as_string());
  return d;
}

Result<std::string> serialise_device(platform::Env& env, const Device& device) {
  nlohmann::ordered_json doc;
  doc["id"] = device.id;
  doc["token"] = nullptr;
  if (device.token) {
    auto blob = env.data_protection().protect(
        std::span(reinterpret_cast<const uint8_t*>(device.token->data()), device.token->size()));
    if (!blob) return std::move(blob).error();
    doc["token"] = encode_base64(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  }
  doc["email"] = device.email ? nlohmann::ordered_json(*device.email) : nullptr;
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<fs::path> app_data_dir(platform::Env& env) { return env.paths().user_data_dir(); }

namespace {

// The steps of save_device. A new record can instead take only the place of no record at all, so
// that one another process wrote meanwhile is never replaced by an empty one: *placed then tells
// whether it was put there.
enum class Placing { replace, only_if_absent };

Status write_device(platform::Env& env, const fs::path& folder, const Device& device, Placing placing,
                    bool* placed = nullptr) {
  if (Status s = env.files().ensure_private_dir(folder); !s) {
    return std::move(s).error().context("не удалось создать " + path_text(folder));
  }
  auto text = serialise_device(env, device);
  if (!text) return std::move(text).error().context("не удалось сериализовать");
  // Each writer has a temporary file of its own; the message names them by their common stem.
  const std::string written = "не удалось записать " + path_text(folder / "device.json.tmp");
  auto file = env.files().begin_replacement(folder / "device.json", platform::FileAccess::owner_only);
  if (!file) return std::move(file).error().context(written);
  Status s = file->write(*text);
  if (s) s = file->finish();
  if (!s) return std::move(s).error().context(written);
  s = placing == Placing::replace ? file->commit() : file->commit_if_absent();
  if (placed) *placed = s.ok();
  if (!s && placed && s.error().kind() == ErrorKind::exists) return ok_status();
  if (!s) return std::move(s).error().context("не удалось заменить device.json");
  return ok_status();
}

Device fresh_device(platform::Env& env) {
  std::optional<std::string> seed = read_machine_guid(env);
  return Device{derive_device_id(seed ? *seed : fallback_device_seed(env)), std::nullopt, std::nullopt};
}

// Tries at placing a new record: each lost race means another process has just made one.
constexpr int kCreateTries = 3;

}  // namespace

Status save_device(platform::Env& env, const fs::path& folder, const Device& device) {
  return write_device(env, folder, device, Placing::replace);
}

Result<Device> load_or_create_device(platform::Env& env, const fs::path& folder) {
  const fs::path file = folder / "device.json";
  for (int attempt = 1;; ++attempt) {
    auto text = env.files().read_whole_file(file);
    if (!text && text.error().kind() != ErrorKind::not_found) {
      // It may well hold the token: left as it is, never replaced by a new record.
      return std::move(text).error().context("не удалось прочитать " + path_text(file));
    }
    if (text) {
      if (auto device = parse_device(env, *text); device && !device->id.empty()) return *device;
      // Whatever it held stays beside it for the person or support to look at; failing that, a
      // new record still beats a person who can never sign in again.
      if (!text->empty()) {
        (void)platform::replace_file(env.files(), folder / "device.json.bad", *text,
                                     platform::FileAccess::owner_only);
      }
      Device fresh = fresh_device(env);
      if (Status s = save_device(env, folder, fresh); !s) return std::move(s).error();
      return fresh;
    }
    Device fresh = fresh_device(env);
    bool placed = false;
    if (Status s = write_device(env, folder, fresh, Placing::only_if_absent, &placed); !s) {
      return std::move(s).error();
    }
    if (placed) return fresh;
    // Named but not readable as missing, such as a dangling link.
    if (attempt == kCreateTries) {
      return platform::os_error(ErrorKind::not_found).context("не удалось прочитать " + path_text(file));
    }
  }
}

Result<Device> current_device(platform::Env& env) {
  auto folder = app_data_dir(env);
  if (!folder) return std::move(folder).error();
  return load_or_create_device(env, *folder);
}

std::optional<std::string> read_machine_guid(platform::Env& env) {
  using namespace platform;
  RegistryKey key;
  if (env.registry().open_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography",
                              kKeyRead, &key) != kErrorSuccess) {
    return std::nullopt;
  }
  uint8_t buf[kGuidBufferBytes];
  uint32_t size = sizeof buf;
  uint32_t type = 0;
  uint32_t status = key.query_value("MachineGuid", &type, buf, &size);
  key.close();
  if (status != kErrorSuccess || type != kRegSz) return std::nullopt;
  std::string text(trim_unicode(reg_sz_text(std::span(buf, size))));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string fallback_device_seed(platform::Env& env) {
  auto since_epoch = env.clock().system_now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  unsigned long long nanos = ns > 0 ? static_cast<unsigned long long>(ns) : 0;
  auto block = std::make_unique<volatile char>(0);
  auto address = reinterpret_cast<uintptr_t>(block.get());
  return "random:" + std::to_string(nanos) + ":" + std::to_string(env.processes().current_process_id()) +
         ":" + std::to_string(address);
}

std::string derive_device_id(std::string_view seed) {
  std::string input(kDeviceIdPrefix);
  input += seed;
  return sha256_hex(input);
}

Result<std::string> device_id(platform::Env& env) {
  auto device = current_device(env);
  if (!device) return std::move(device).error();
  return device->id;
}

Result<std::optional<std::string>> device_token(platform::Env& env) {
  auto device = current_device(env);
  if (!device) return std::move(device).error();
  return device->token;
}

Status remember_device(platform::Env& env, std::optional<std::string> token,
                       std::optional<std::string> email) {
  auto folder = app_data_dir(env);
  if (!folder) return std::move(folder).error();
  auto device = current_device(env);
  if (!device) return std::move(device).error();
  device->token = std::move(token);
  device->email = std::move(email);
  return save_device(env, *folder, *device);
}

}  // namespace mirvel::desktop
