#include "platform/network.h"

#include <algorithm>

#include "core/ip_address_text.h"

namespace mirvel::platform {

std::optional<IpEndpoint> parse_ip_literal(const std::string& text, std::uint16_t port) {
  IpEndpoint ep;
  ep.port = port;
  if (const auto v4 = parse_ipv4_literal(text)) {
    // Fills 4 of the 16 bytes and leaves the rest zero, so two endpoints for the same IPv4 address
    // and port compare equal under the defaulted ==.
    std::copy(v4->begin(), v4->end(), ep.address.begin());
    return ep;
  }
  if (const auto v6 = parse_ipv6_literal(text)) {
    ep.family = IpEndpoint::Family::V6;
    ep.address = *v6;
    return ep;
  }
  return std::nullopt;
}

std::optional<IpEndpoint> first_resolved(Network& network, const std::string& host, std::uint16_t port) {
  const std::vector<ResolvedAddress> all = network.resolve(host, port);
  if (all.empty()) return std::nullopt;
  IpEndpoint ep;
  ep.family = all.front().ipv6 ? IpEndpoint::Family::V6 : IpEndpoint::Family::V4;
  ep.address = all.front().bytes;
  ep.scope_id = all.front().scope_id;
  ep.port = port;
  return ep;
}

bool probe_loopback_port(Network& network, uint16_t port, std::chrono::milliseconds timeout) {
  IpEndpoint to;
  to.address = {127, 0, 0, 1};
  to.port = port;
  return network.connect_and_close(to, timeout);
}

}  // namespace mirvel::platform
