#pragma once
// Reading the program's own small JSON files (device.json, proxy-before.json) with the strict
// reader: one whole document, only blanks, tabs, CR and LF after it. Messages are not kept: a
// file that does not read is simply not used.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"

namespace mirvel::desktop {

// An integer literal from 0 to `max`.
std::optional<uint64_t> record_uint(const json::Value& value, uint64_t max);

// The fields of a fixed record, read in object form (by key; a repeated field is an error, other
// keys are ignored even when repeated) or in array form (in declaration order, no extra
// elements). In object form the first `object_required` fields must be present, in array form
// the first `array_required`; the fields that may be missing are the last ones.
class RecordFields {
public:
  RecordFields(const json::Value& record, std::initializer_list<std::string_view> fields,
               size_t object_required, size_t array_required);
  bool ok() const { return ok_; }
  bool has(size_t i) const { return values_[i].has_value(); }
  // The i-th field, or null when it is missing.
  json::Value operator[](size_t i) const { return values_[i].value_or(json::Value::null()); }

private:
  bool ok_ = false;
  std::vector<std::optional<json::Value>> values_;
};

}  // namespace mirvel::desktop
