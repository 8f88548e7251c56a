/*
 * Keeps the device's id, token and email in device.json and makes a new record when none can be
 * used. The id is a hash of the machine's GUID from the registry or, without one, of a seed made
 * on the spot. current_device reads the file anew on each call, and device_id, device_token and
 * remember_device all start from it. The token is protected for the user on its way to disk.
 */
#include "desktop/device_identity.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "core/subscription.h"
#include "core/unicode_text.h"
#include "desktop/record_json.h"
#include "platform/current_process.h"
#include "platform/data_protection.h"
#include "platform/file_output.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace mirvel::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeviceIdPrefix = "mirvel-desktop:";
constexpr uint32_t kGuidBufferBytes = 256;

std::string path_text(const fs::path& p) { return p.string(); }

std::string base64_encode(const std::vector<uint8_t>& data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A stored token: protected base64 as written by save_device, or a token kept in the clear by an
// older file, which is taken as it is.
std::string token_from_file(const std::string& text) {
  if (auto blob = decode_base64(text, Base64Padding::required)) {
    if (auto plain = platform::unprotect_for_user(
            std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()))) {
      std::string token(plain->begin(), plain->end());
      if (is_valid_utf8(token)) return token;
    }
  }
  return text;
}

std::optional<Device> parse_device(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  RecordFields f(doc.value().root(), {"id", "token", "email"}, 1, 3);
  if (!f.ok() || !f[0].is_string()) return std::nullopt;
  // Token and email may be null, but a value of any other type rejects the whole record, and
  // load_or_create_device then makes a new one.
  for (size_t i : {1, 2}) {
    if (!f[i].is_null() && !f[i].is_string()) return std::nullopt;
  }
  Device d;
  d.id = std::string(f[0].as_string());
  if (f[1].is_string()) d.token = token_from_file(std::string(f[1].as_string()));
  if (f[2].is_string()) d.email = std::string(f[2].as_string());
  return d;
}

Result<std::string> serialise_device(const Device& device) {
  nlohmann::ordered_json doc;
  doc["id"] = device.id;
  doc["token"] = nullptr;
  if (device.token) {
    auto blob = platform::protect_for_user(
        std::span(reinterpret_cast<const uint8_t*>(device.token->data()), device.token->size()));
    // A token that cannot be protected ends the save; it is not written in the clear instead.
    if (!blob) return std::move(blob).error();
    doc["token"] = base64_encode(*blob);
  }
  doc["email"] = device.email ? nlohmann::ordered_json(*device.email) : nullptr;
  try {
    // dump throws when the id or the email is not valid UTF-8; the catch turns that into an
    // ordinary Error.
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<fs::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // XDG_CONFIG_HOME counts only as an absolute path, HOME as soon as it is not empty. A relative
  // "config" with no HOME therefore gives the error.
  bool usable = (xdg && xdg[0] == '/') || (home && home[0] != '\0');
  if (!usable) return Error("нет переменной APPDATA");
  return platform::user_data_dir();
}

Status save_device(const fs::path& folder, const Device& device) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return platform::os_error(ec.value()).context("не удалось создать " + path_text(folder));
  auto text = serialise_device(device);
  if (!text) return std::move(text).error().context("не удалось сериализовать");
  // The text goes to a second file in the same folder, and the rename then puts it in place. A
  // write that fails midway leaves the previous device.json as it was.
  fs::path tmp = folder / "device.json.tmp";
  if (Status s = platform::write_owner_only_file(tmp, *text); !s) {
    return std::move(s).error().context("не удалось записать " + path_text(tmp));
  }
  fs::rename(tmp, folder / "device.json", ec);
  if (ec) return platform::os_error(ec.value()).context("не удалось заменить device.json");
  return ok_status();
}

Result<Device> load_or_create_device(const fs::path& folder) {
  if (auto text = read_record_file(folder / "device.json")) {
    if (auto device = parse_device(*text); device && !device->id.empty()) return *device;
  }
  std::optional<std::string> seed = read_machine_guid();
  Device fresh{derive_device_id(seed ? *seed : fallback_device_seed()), std::nullopt, std::nullopt};
  // The record is stored before it is returned, and a failed save fails the call, so no caller
  // gets a new id that was not saved. This matters most for the fallback seed, which would give
  // another id next time.
  if (Status s = save_device(folder, fresh); !s) return std::move(s).error();
  return fresh;
}

Result<Device> current_device() {
  auto folder = app_data_dir();
  if (!folder) return std::move(folder).error();
  return load_or_create_device(*folder);
}

std::optional<std::string> read_machine_guid() {
  using namespace platform;
  RegistryKey key;
  if (open_registry_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", kKeyRead,
                        &key) != kErrorSuccess) {
    return std::nullopt;
  }
  uint8_t buf[kGuidBufferBytes];
  uint32_t size = sizeof buf;
  uint32_t type = 0;
  uint32_t status = key.query_value("MachineGuid", &type, buf, &size);
  key.close();
  if (status != kErrorSuccess || type != kRegSz) return std::nullopt;
  // size went in as the buffer's capacity and came back as the value's length, so the span covers
  // only what was read. Text that is blank after trimming counts as no GUID.
  std::string text(trim_unicode(reg_sz_text(std::span(buf, size))));
  if (text.empty()) return std::nullopt;
  return text;
}

// Mixes the time, the process id and a heap address, so the seed is not repeatable. The id made
// from it stays the same only through the saved record.
std::string fallback_device_seed() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  unsigned long long nanos = ns > 0 ? static_cast<unsigned long long>(ns) : 0;
  auto block = std::make_unique<volatile char>(0);
  auto address = reinterpret_cast<uintptr_t>(block.get());
  return "random:" + std::to_string(nanos) + ":" + std::to_string(platform::current_process_id()) +
         ":" + std::to_string(address);
}

std::string derive_device_id(std::string_view seed) {
  // The same seed gives the same id, so a lost record is rebuilt with its old id while the GUID
  // can be read. Changing the prefix would break that.
  std::string input(kDeviceIdPrefix);
  input += seed;
  return sha256_hex(input);
}

Result<std::string> device_id() {
  auto device = current_device();
  if (!device) return std::move(device).error();
  return device->id;
}

Result<std::optional<std::string>> device_token() {
  auto device = current_device();
  if (!device) return std::move(device).error();
  return device->token;
}

Status remember_device(std::optional<std::string> token, std::optional<std::string> email) {
  auto folder = app_data_dir();
  if (!folder) return std::move(folder).error();
  auto device = current_device();
  if (!device) return std::move(device).error();
  // Both fields are replaced, so passing nullopt clears what was stored; only the id is carried
  // over.
  device->token = std::move(token);
  device->email = std::move(email);
  return save_device(*folder, *device);
}

}  // namespace mirvel::desktop
