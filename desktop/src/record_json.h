#pragma once
// Strict reading of the program's own small JSON files (device.json, proxy-before.json): one
// whole document, a repeated key in any object refused, only blanks, tabs, CR and LF after it,
// valid UTF-8 only. Messages are not kept: a file that does not read is simply not used.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace mirvel::desktop {

std::optional<nlohmann::json> parse_record_json(std::string_view text);

// The whole file; nullopt when it cannot be read (missing included).
std::optional<std::string> read_record_file(const std::filesystem::path& path);

// An integer literal (no fraction or exponent) from 0 to `max`.
std::optional<uint64_t> record_uint(const nlohmann::json& value, uint64_t max);

// A fixed-field record read in object form (fields by key, other keys ignored) or in array
// form (fields in declaration order, no extra elements). In object form the first
// `object_required` fields must be present, in array form the first `array_required`; fields
// that may be missing are the last ones.
class RecordFields {
public:
  RecordFields(const nlohmann::json& record, std::initializer_list<const char*> fields,
               size_t object_required, size_t array_required);
  bool ok() const { return ok_; }
  bool has(size_t i) const { return values_[i] != nullptr; }
  // The i-th field, or a null json when it is missing.
  const nlohmann::json& operator[](size_t i) const;

private:
  bool ok_ = false;
  std::vector<const nlohmann::json*> values_;
};

}  // namespace mirvel::desktop
