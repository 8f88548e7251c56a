#pragma once
// Resolution of a host name and a single TCP connect with a time-out (Windows sockets and
// getaddrinfo). Safe from any thread; nothing is shared between calls.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirvel::platform {

// One socket address, IPv4 or IPv6, with its port.
struct IpEndpoint {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4
  std::uint32_t scope_id = 0;              // IPv6 only
  std::uint16_t port = 0;
};

// `text` as an IPv4 or IPv6 literal, exactly as written (no brackets, nothing trimmed), read by
// the one literal reader of ip_address_text.h; nullopt when it is none.
std::optional<IpEndpoint> parse_ip_literal(const std::string& text, std::uint16_t port);

// Gives the first address the resolver answers for (host, port), or nullopt.
using Resolver = std::function<std::optional<IpEndpoint>(const std::string& host, std::uint16_t port)>;

// The first address that resolve_host (resolver.h) answers, in the resolver's own order. Blocks
// for as long as the resolver takes; nullopt on any failure, an empty answer or a host holding a
// NUL character.
std::optional<IpEndpoint> system_resolve(const std::string& host, std::uint16_t port);

// Opens a TCP connection to `to` within `timeout` and closes it at once, sending nothing.
// True only when the connection was made; a refusal, an unreachable address and the time-out
// give false.
bool tcp_connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout);

}  // namespace mirvel::platform
