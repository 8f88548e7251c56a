#pragma once
// The one host-name resolution of both programs, through the system resolver (Windows:
// getaddrinfo as well). Blocking, without a time-out of its own; safe from several threads at
// once.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mirvel::platform {

struct ResolvedAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // the first four for IPv4
  uint32_t scope_id = 0;            // IPv6 only
  bool operator==(const ResolvedAddress&) const = default;
};

// One look-up of the pair (host, port): the addresses in the resolver's order, each once;
// empty when the look-up fails or yields nothing, and for a host holding a NUL character, of
// which the system would look up only the part before it.
std::vector<ResolvedAddress> resolve_host(const std::string& host, uint16_t port);

}  // namespace mirvel::platform
