#include "core/json_messages.h"

namespace mirvel::json {

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string m;
  for (auto p : parts) m += p;
  return m;
}

}  // namespace

std::string invalid_type(const Value& found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}

std::string invalid_type(std::string_view found_description, std::string_view expected) {
  return concat({"invalid type: ", found_description, ", expected ", expected});
}

std::string invalid_value(std::string_view found_description, std::string_view expected) {
  return concat({"invalid value: ", found_description, ", expected ", expected});
}

std::string invalid_length(size_t length, std::string_view expected) {
  return concat({"invalid length ", std::to_string(length), ", expected ", expected});
}

std::string duplicate_field(std::string_view name) {
  return concat({"duplicate field `", name, "`"});
}

std::string missing_field(std::string_view name) { return concat({"missing field `", name, "`"}); }

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return concat({"unknown variant `", name, "`, expected ", expected});
}

std::string one_of(std::initializer_list<std::string_view> names) {
  std::string m = "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) m += ", ";
    first = false;
    m += concat({"`", n, "`"});
  }
  return m;
}

std::string elements_in_sequence(size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace mirvel::json
