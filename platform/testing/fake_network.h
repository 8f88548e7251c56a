#pragma once
// A network of scripted answers that records what it was asked. An IP literal resolves to
// itself, as the system resolver does; a name to what answer() gave it (any port), else to
// nothing; a host holding a NUL to nothing. A connect succeeds only to an endpoint that listen()
// opened (address, scope and port alike). The loopback listeners' holders are what
// hold_listener() set, the UDP sockets' what hold_udp() set; listen() and close() leave them alone.
// hold_loopback_port() fails with ErrorKind::in_use on a port such a holder or an earlier hold
// has (TCP and UDP apart), and its hold, which must not outlive the network, names no holder.
// Nothing blocks and no time passes.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/network.h"

namespace mirvel::platform::testing {

class FakeNetwork : public Network {
public:
  struct Lookup {
    std::string host;
    uint16_t port = 0;
    bool operator==(const Lookup&) const = default;
  };
  struct Connect {
    IpEndpoint to;
    std::chrono::nanoseconds timeout{};
    bool operator==(const Connect&) const = default;
  };

  std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port) override;
  bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) override;
  Result<std::optional<ListenerOwner>> loopback_listener(uint16_t port, std::optional<uint32_t> look_first) override;
  Result<std::optional<ListenerOwner>> loopback_udp_socket(uint16_t port, std::optional<uint32_t> look_first) override;
  Result<std::unique_ptr<HeldPort>> hold_loopback_port(uint16_t port, bool udp) override;

  void answer(const std::string& host, std::vector<ResolvedAddress> addresses);
  void listen(const IpEndpoint& at);
  void close(const IpEndpoint& at);
  void hold_listener(uint16_t port, ListenerOwner owner);
  void release_listener(uint16_t port);
  // The holder of the UDP socket on the port, as hold_listener for TCP.
  void hold_udp(uint16_t port, ListenerOwner owner);
  void release_udp(uint16_t port);

  // Whether a hold of hold_loopback_port() has the port now.
  bool held_here(uint16_t port, bool udp) const;

  // Every call so far, in order, answered or not.
  std::vector<Lookup> lookups() const;
  std::vector<Connect> connects() const;

private:
  using Key = std::tuple<bool, std::array<uint8_t, 16>, uint32_t, uint16_t>;  // v6, address, scope, port
  static Key key(const IpEndpoint& at);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<ResolvedAddress>> answers_;
  std::set<Key> listening_;
  std::map<uint16_t, ListenerOwner> holders_;
  std::map<uint16_t, ListenerOwner> udp_holders_;
  std::set<std::pair<uint16_t, bool>> held_;  // port, UDP
  std::vector<Lookup> lookups_;
  std::vector<Connect> connects_;
};

// The endpoint of an IP literal, e.g. endpoint("::1", 80); the literal must be one.
IpEndpoint endpoint(const std::string& literal, uint16_t port);

}  // namespace mirvel::platform::testing
