#pragma once
// The wording of typed-reading failures, shared by every reader of a record:
//   invalid type: string "x", expected a string
//   invalid value: integer `70000`, expected u16
//   invalid length 5, expected struct ServerNode with 6 elements
//   duplicate field `id` / missing field `id`
//   unknown variant `vless`, expected one of `Vless`, `Trojan`, `Hysteria2`

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json_reader.h"

namespace mirvel::json {

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_type(std::string_view found_description, std::string_view expected);
std::string invalid_value(std::string_view found_description, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::string_view expected);

// "one of `a`, `b`, `c`"
std::string one_of(std::initializer_list<std::string_view> names);
// "1 element in sequence", "6 elements in sequence"
std::string elements_in_sequence(size_t count);

}  // namespace mirvel::json
