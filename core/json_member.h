#pragma once
// Looking a key up in an object the strict reader read. The reader keeps every member, repeated
// keys included; the page's messages and a command's arguments take a repeated key's last
// value, as a map made from the text would keep it.

#include <string_view>

#include "core/json_reader.h"

namespace mirvel::json {

// The last value of `key` in `object`; null when `object` is no object or has no such key.
inline const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  for (const Member& m : object.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace mirvel::json
