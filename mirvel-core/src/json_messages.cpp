/*
 * Composes the texts of JSON decoding errors, each from what was found and what was expected.
 * Names of fields and variants are put in backquotes here, while `expected` is inserted as it is,
 * so callers word it themselves or take it from one_of().
 */
#include "json_messages.h"

namespace mirvel::json {

// Describes the value first, then leaves the wording to the overload that takes a description.
std::string invalid_type(const Value& found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}

std::string invalid_type(std::string_view found_description, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found_description;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_value(std::string_view found_description, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found_description;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_length(size_t length, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(length) + ", expected ";
  m += expected;
  return m;
}

std::string duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m += name;
  m += '`';
  return m;
}

std::string missing_field(std::string_view name) {
  std::string m = "missing field `";
  m += name;
  m += '`';
  return m;
}

std::string unknown_variant(std::string_view name, std::string_view expected) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  m += expected;
  return m;
}

// Names a and b give "one of `a`, `b`", which fits as the `expected` of unknown_variant(). An
// empty list gives just "one of ".
std::string one_of(std::initializer_list<std::string_view> names) {
  std::string m = "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) m += ", ";
    first = false;
    m += '`';
    m += n;
    m += '`';
  }
  return m;
}

std::string elements_in_sequence(size_t count) {
  // Only a count of 1 takes the singular; 0 gives "0 elements in sequence".
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace mirvel::json
