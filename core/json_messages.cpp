#include "core/json_messages.h"

#include <charconv>
#include <cmath>

namespace mirvel::json {

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string m;
  for (auto p : parts) m += p;
  return m;
}

void append_hex(std::string& out, uint32_t v) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

}  // namespace

std::string ParseError::text() const {
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

std::string quoted_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      append_hex(out, c);
      out += '}';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += "\\u{";
      append_hex(out, static_cast<unsigned char>(s[i + 1]));
      out += '}';
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-4.43e+02"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(value.as_uint()) + "`";
    case Kind::Int: return "integer `" + std::to_string(value.as_int()) + "`";
    case Kind::Float: return "floating point `" + float_text(value.as_float()) + "`";
    case Kind::String: return "string " + quoted_text(value.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "map";
}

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
