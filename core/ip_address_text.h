#pragma once
// IP address literals: parsing (the forms inet_pton accepts) and canonical text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvel {

using Ipv4Bytes = std::array<uint8_t, 4>;
using Ipv6Bytes = std::array<uint8_t, 16>;

// Four decimal numbers 0-255 separated by dots; no leading zeros ("01" fails), no blanks, nothing
// else around them.
std::optional<Ipv4Bytes> parse_ipv4_literal(std::string_view text);

// The text form of RFC 4291: up to eight groups of 1-4 hex digits, one "::" at most, optionally
// ending in a dotted IPv4 tail. No brackets, no zone index, no blanks.
std::optional<Ipv6Bytes> parse_ipv6_literal(std::string_view text);

// "a.b.c.d".
std::string ipv4_text(const Ipv4Bytes& address);

// RFC 5952: lower-case hex without leading zeros; the longest run of two or more zero groups
// (the first of equal runs) becomes "::"; a lone zero group stays "0"; only an IPv4-mapped address
// (::ffff:0:0/96) gets a dotted tail.
std::string ipv6_text(const Ipv6Bytes& address);

}  // namespace mirvel
