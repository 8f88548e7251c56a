/*
 * Reads a ServerNode from parsed JSON by tables that pair a field's name with the function reading
 * it. read_record walks such a table for an object or an array; the node's "protocol" entry leads
 * through protocol and read_kind back into read_record with the table of the kind found. A Failure
 * holds the text of the first error and ends the read at once, while nothing in it means success.
 */
#include "core/server_node_reader.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_messages.h"

namespace mirvel {
namespace {

using json::Kind;
using json::Value;
using Failure = std::optional<std::string>;

template <typename R>
struct Field {
  std::string_view name;
  Failure (*read)(const Value&, R&);
};

// The two expectation texts of a record: neither object nor array, and a short array.
struct Shape {
  std::string_view name;           // "struct Vless"
  std::string_view with_elements;  // "struct Vless with 11 elements"
};

// The member is a template argument, so each instance is a plain function whose address fits
// Field::read.
template <typename R, std::string R::*M>
Failure text(const Value& v, R& r) {
  if (!v.is_string()) return json::invalid_type(v, "a string");
  r.*M = v.as_string();
  return std::nullopt;
}

Failure port(const Value& v, ServerNode& n) {
  if (v.kind() == Kind::UInt && v.as_uint() <= 65535) {
    n.port = static_cast<uint16_t>(v.as_uint());
    return std::nullopt;
  }
  // 65536 is an integer out of range and so an invalid value; the string "443" is an invalid type.
  if (v.is_integer()) return json::invalid_value(json::describe(v), "u16");
  return json::invalid_type(v, "u16");
}

Failure insecure(const Value& v, Hysteria2& h) {
  if (!v.is_bool()) return json::invalid_type(v, "a boolean");
  h.insecure = v.as_bool();
  return std::nullopt;
}

template <typename R, size_t N>
Failure read_record(const Value& v, const Shape& shape, const std::array<Field<R>, N>& fields,
                    R& out) {
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (const json::Member& m : v.members()) {
      size_t k = 0;
      while (k < N && fields[k].name != m.key) ++k;
      if (k == N) continue;  // not a field: skipped, may repeat
      // Checked before the value is read, so a repeated key is reported as such even when its
      // second value is also bad.
      if (seen[k]) return json::duplicate_field(fields[k].name);
      seen[k] = true;
      if (auto f = fields[k].read(m.value, out)) return f;
    }
    // Runs after the members present were read: a bad value is reported before a missing field,
    // and of several missing fields the first in the table is named.
    for (size_t k = 0; k < N; ++k) {
      if (!seen[k]) return json::missing_field(fields[k].name);
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    auto items = v.items();
    // Elements are matched by position in the table. For Trojan, ["p"] reads the password and then
    // fails with length 1, while ["p", "s", "x"] fails with length 3 after both fields were read.
    for (size_t k = 0; k < N; ++k) {
      if (k >= items.size()) return json::invalid_length(k, shape.with_elements);
      if (auto f = fields[k].read(items[k], out)) return f;
    }
    if (items.size() > N) return json::invalid_length(items.size(), json::elements_in_sequence(N));
    return std::nullopt;
  }
  return json::invalid_type(v, shape.name);
}

// The order is also that of the array form, and the count is repeated in the shape's text below;
// keep them in step.
constexpr std::array<Field<Vless>, 11> kVlessFields = {{
    {"uuid", &text<Vless, &Vless::uuid>},
    {"sni", &text<Vless, &Vless::sni>},
    {"public_key", &text<Vless, &Vless::public_key>},
    {"short_id", &text<Vless, &Vless::short_id>},
    {"flow", &text<Vless, &Vless::flow>},
    {"fingerprint", &text<Vless, &Vless::fingerprint>},
    {"network", &text<Vless, &Vless::network>},
    {"service_name", &text<Vless, &Vless::service_name>},
    {"authority", &text<Vless, &Vless::authority>},
    {"host", &text<Vless, &Vless::host>},
    {"path", &text<Vless, &Vless::path>},
}};
constexpr Shape kVlessShape{"struct Vless", "struct Vless with 11 elements"};

constexpr std::array<Field<Trojan>, 2> kTrojanFields = {{
    {"password", &text<Trojan, &Trojan::password>},
    {"sni", &text<Trojan, &Trojan::sni>},
}};
constexpr Shape kTrojanShape{"struct Trojan", "struct Trojan with 2 elements"};

constexpr std::array<Field<Hysteria2>, 4> kHysteria2Fields = {{
    {"password", &text<Hysteria2, &Hysteria2::password>},
    {"sni", &text<Hysteria2, &Hysteria2::sni>},
    {"insecure", &insecure},
    {"obfs_password", &text<Hysteria2, &Hysteria2::obfs_password>},
}};
constexpr Shape kHysteria2Shape{"struct Hysteria2", "struct Hysteria2 with 4 elements"};

// The positions are the case numbers in protocol, and the names are repeated in the text below.
constexpr std::string_view kKinds[] = {"Vless", "Trojan", "Hysteria2"};
constexpr std::string_view kKindsExpected = "one of `Vless`, `Trojan`, `Hysteria2`";

template <typename R, size_t N>
Failure read_kind(const Value& v, const Shape& shape, const std::array<Field<R>, N>& fields,
                  ServerNode& n) {
  R record;
  // Read into a local record first, so n.protocol changes only when the whole record was read.
  if (auto f = read_record(v, shape, fields, record)) return f;
  n.protocol = std::move(record);
  return std::nullopt;
}

Failure protocol(const Value& v, ServerNode& n) {
  auto kind_of = [](std::string_view name) {
    size_t k = 0;
    while (k < std::size(kKinds) && kKinds[k] != name) ++k;
    // An unknown name gives 3, the size of kKinds, which lands in the default case.
    return k;
  };
  if (v.is_object()) {
    auto members = v.members();
    // Counts the members as they stand, so an empty object, a second kind or an unknown extra key
    // fails here.
    if (members.size() != 1) return json::invalid_value("map", "map with a single key");
    const json::Member& m = members[0];
    switch (kind_of(m.key)) {
      case 0: return read_kind(m.value, kVlessShape, kVlessFields, n);
      case 1: return read_kind(m.value, kTrojanShape, kTrojanFields, n);
      case 2: return read_kind(m.value, kHysteria2Shape, kHysteria2Fields, n);
      default: return json::unknown_variant(m.key, kKindsExpected);
    }
  }
  if (v.is_string()) {
    // "Trojan" alone names a known kind but lacks its record, which is a wrong type; any other
    // string is an unknown variant.
    if (kind_of(v.as_string()) < std::size(kKinds)) {
      return json::invalid_type("unit variant", "newtype variant");
    }
    return json::unknown_variant(v.as_string(), kKindsExpected);
  }
  return json::invalid_type(v, "string or map");
}

constexpr std::array<Field<ServerNode>, 6> kNodeFields = {{
    {"id", &text<ServerNode, &ServerNode::id>},
    {"address", &text<ServerNode, &ServerNode::address>},
    {"port", &port},
    {"remark", &text<ServerNode, &ServerNode::remark>},
    {"protocol", &protocol},
    {"raw", &text<ServerNode, &ServerNode::raw>},
}};
constexpr Shape kNodeShape{"struct ServerNode", "struct ServerNode with 6 elements"};

}  // namespace

Result<ServerNode> read_server_node(const json::Value& value) {
  ServerNode node;
  // On failure the partly filled node is dropped and the caller gets just the error.
  if (auto f = read_record(value, kNodeShape, kNodeFields, node)) return Error(std::move(*f));
  return node;
}

}  // namespace mirvel
