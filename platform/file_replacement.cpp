/*
 * Builds the names of temporary files and runs a whole replacement as begin, write and commit.
 */
#include "platform/backend/file_replacement.h"

#include "platform/replacement_names.h"

namespace mirvel::platform {

namespace {

constexpr const char* kTempInfix = ".tmp.";

}  // namespace

std::filesystem::path replacement_temp_name(const std::filesystem::path& target, uint64_t bits) {
  static const char* hex = "0123456789abcdef";
  std::string suffix = kTempInfix;
  // Highest digit first with leading zeros kept: bits 0x2a give fourteen zeros and then 2a, so a
  // suffix has 16 digits.
  for (int shift = 60; shift >= 0; shift -= 4) suffix += hex[(bits >> shift) & 0xF];
  std::filesystem::path temp = target;
  temp += suffix;
  return temp;
}

std::string replacement_temp_prefix(const std::filesystem::path& target) {
  const std::u8string name = target.filename().u8string();
  return std::string(name.begin(), name.end()) + kTempInfix;
}

Status replace_file(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  auto r = begin_file_replacement(target, access);
  if (!r) return std::move(r).error();
  // Returning here drops the replacement, which removes its temporary file.
  if (Status s = r->write(bytes); !s) return s;
  return r->commit();
}

}  // namespace mirvel::platform
