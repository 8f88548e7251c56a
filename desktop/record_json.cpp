/*
 * Reads fixed records out of parsed JSON into one optional slot per declared field. ok_ is set
 * only after the checks pass, so ok() must be asked first: a rejected record may have some slots
 * filled.
 */
#include "desktop/record_json.h"

namespace mirvel::desktop {

std::optional<uint64_t> record_uint(const json::Value& value, uint64_t max) {
  if (value.kind() == json::Kind::UInt && value.as_uint() <= max) return value.as_uint();
  return std::nullopt;
}

RecordFields::RecordFields(const json::Value& record, std::initializer_list<std::string_view> fields,
                           size_t object_required, size_t array_required)
    : values_(fields.size()) {
  if (record.is_object()) {
    for (const json::Member& m : record.members()) {
      size_t i = 0;
      for (std::string_view name : fields) {
        if (m.key == name) {
          if (values_[i]) return;  // repeated field
          values_[i] = m.value;
        }
        ++i;
      }
    }
    for (size_t i = 0; i < object_required; ++i) {
      if (!values_[i]) return;
    }
    ok_ = true;
  } else if (record.is_array()) {
    auto items = record.items();
    // With three fields and array_required 2, arrays of two or three items pass; a missing third
    // reads as null.
    if (items.size() < array_required || items.size() > fields.size()) return;
    for (size_t i = 0; i < items.size(); ++i) values_[i] = items[i];
    ok_ = true;
  }
}

}  // namespace mirvel::desktop
