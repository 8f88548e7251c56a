/*
 * Turns parsed JSON values into the types the command bodies take. Each reader checks the kind
 * before it touches the value and returns either nothing or the text of the fault; the list and
 * struct readers are built from the simple ones and stop at the first fault. An output may then be
 * partly filled, which is harmless to read_arguments because it gives up the whole tuple on a
 * refusal.
 */
#include "desktop/command_arguments.h"

#include <utility>

namespace mirvel::desktop {

namespace {

// An unsigned integer literal up to `max`; `name` is the type the messages give ("u16").
template <typename T>
Fault read_unsigned(const json::Value& v, T& out, uint64_t max, std::string_view name) {
  // The range is tested before the cast, which would turn 65536 into 0 for a port. An integer that
  // fails here is reported as a bad value, anything else as a bad type.
  if (v.kind() == json::Kind::UInt && v.as_uint() <= max) {
    out = static_cast<T>(v.as_uint());
    return std::nullopt;
  }
  if (v.is_integer()) return json::invalid_value(json::describe(v), name);
  return json::invalid_type(v, name);
}

}  // namespace

Fault read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return json::invalid_type(v, "a string");
  out = std::string(v.as_string());
  return std::nullopt;
}

Fault read_optional_text(const json::Value& v, std::optional<std::string>& out) {
  // Null counts as read and leaves `out` as it was, so the caller must pass an empty optional to
  // get none.
  if (v.is_null()) return std::nullopt;
  std::string s;
  if (Fault f = read_text(v, s)) return f;
  out = std::move(s);
  return std::nullopt;
}

Fault read_boolean(const json::Value& v, bool& out) {
  if (!v.is_bool()) return json::invalid_type(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

Fault read_port(const json::Value& v, uint16_t& out) { return read_unsigned(v, out, 65535, "u16"); }

Fault read_text_list(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  for (const json::Value& item : v.items()) {
    std::string s;
    if (Fault f = read_text(item, s)) return f;
    // Items are appended and `out` is not cleared first, so it has to come in empty.
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

Fault read_saved_proxy(const json::Value& v, SavedProxy& out) {
  auto read_enable = [](const json::Value& e, uint32_t& o) { return read_unsigned(e, o, UINT32_MAX, "u32"); };
  // The array form goes by position: enable, server, bypass. A shorter or longer array is refused
  // before an item is read.
  if (v.is_array()) {
    auto items = v.items();
    if (items.size() != 3) return json::invalid_length(items.size(), "struct SavedProxy with 3 elements");
    if (Fault f = read_enable(items[0], out.enable)) return f;
    if (Fault f = read_text(items[1], out.server)) return f;
    return read_text(items[2], out.bypass);
  }
  if (!v.is_object()) return json::invalid_type(v, "struct SavedProxy");
  // The members are located first and read afterwards, so a repeated or missing field is reported
  // ahead of a wrong type: {"enable": "x"} gives the missing "server", not the bad "enable".
  // Unknown keys are ignored.
  const json::Value* fields[3] = {nullptr, nullptr, nullptr};
  constexpr std::string_view names[3] = {"enable", "server", "bypass"};
  for (const json::Member& m : v.members()) {
    for (size_t i = 0; i < 3; ++i) {
      if (m.key != names[i]) continue;
      // Stricter than read_argument, which takes the last value of a repeated key.
      if (fields[i]) return json::duplicate_field(names[i]);
      fields[i] = &m.value;
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!fields[i]) return json::missing_field(names[i]);
  }
  if (Fault f = read_enable(*fields[0], out.enable)) return f;
  if (Fault f = read_text(*fields[1], out.server)) return f;
  return read_text(*fields[2], out.bypass);
}

Fault read_ping_targets(const json::Value& v, std::vector<PingTarget>& out) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  for (const json::Value& item : v.items()) {
    if (!item.is_array()) return json::invalid_type(item, "a tuple of size 2");
    auto pair = item.items();
    if (pair.size() != 2) return json::invalid_length(pair.size(), "a tuple of size 2");
    PingTarget t;
    if (Fault f = read_text(pair[0], t.address)) return f;
    if (Fault f = read_port(pair[1], t.port)) return f;
    // Reached only when both halves were read, so the list holds no half-filled target.
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

std::string argument_refusal(std::string_view command, std::string_view key, std::string_view fault) {
  std::string m = "command ";
  m += command;
  m += ": argument `";
  m += key;
  m += "`: ";
  m += fault;
  return m;
}

}  // namespace mirvel::desktop
