/*
 * Asks the fault gate before each network call and forwards to the target only if the call may
 * pass. Calls that answer a Result return the plan's error, while resolve and connect_and_close
 * have no room for one and use pass_or with a fixed answer. Endpoints become text subjects, so
 * rules are written as address and port.
 */
#include "platform/testing/faulty_network.h"

#include "core/ip_address_text.h"

namespace mirvel::platform::testing {

std::string endpoint_subject(const IpEndpoint& to) {
  if (to.family == IpEndpoint::Family::V4) {
    return ipv4_text(Ipv4Bytes{to.address[0], to.address[1], to.address[2], to.address[3]}) + ":" +
           std::to_string(to.port);
  }
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  Ipv6Bytes bytes;
  std::copy(to.address.begin(), to.address.end(), bytes.begin());
  return "[" + ipv6_text(bytes) + "]:" + std::to_string(to.port);
}

// The port is not in the subject, so a rule for a host covers its look-ups for every port.
std::vector<ResolvedAddress> FaultyNetwork::resolve(const std::string& host, uint16_t port) {
  return gate_.pass_or("resolve", host, answering(std::vector<ResolvedAddress>{}),
                       [&] { return target_.resolve(host, port); });
}

bool FaultyNetwork::connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) {
  return gate_.pass_or("connect", endpoint_subject(to), answering(false),
                       [&] { return target_.connect_and_close(to, timeout); });
}

namespace {

// The subject of a look-up of the holder of 127.0.0.1:port.
std::string loopback_subject(uint16_t port) {
  IpEndpoint at;
  at.address = {127, 0, 0, 1};
  at.port = port;
  return endpoint_subject(at);
}

}  // namespace

Result<std::optional<ListenerOwner>> FaultyNetwork::loopback_listener(uint16_t port, std::optional<uint32_t> look_first) {
  return gate_("listener", loopback_subject(port), [&] { return target_.loopback_listener(port, look_first); });
}

Result<std::optional<ListenerOwner>> FaultyNetwork::loopback_udp_socket(uint16_t port, std::optional<uint32_t> look_first) {
  return gate_("udp_socket", loopback_subject(port), [&] { return target_.loopback_udp_socket(port, look_first); });
}

Result<std::unique_ptr<HeldPort>> FaultyNetwork::hold_loopback_port(uint16_t port, bool udp) {
  return gate_(udp ? "hold_udp" : "hold", loopback_subject(port), [&] { return target_.hold_loopback_port(port, udp); });
}

}  // namespace mirvel::platform::testing
