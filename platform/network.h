#pragma once
// The network as the programs use it, reached through Env::network(): host-name resolution by
// the system resolver (Windows: getaddrinfo as well) and a single TCP connect with a time-out
// (Windows sockets), who holds a TCP listener on the loopback address (Windows: the owning
// process of GetExtendedTcpTable), and likewise of a UDP socket, and holding a loopback port for
// this program alone. Nothing is shared between calls.
//
// Thread-safe: calls may come from several threads at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace mirvel::platform {

// One socket address, IPv4 or IPv6, with its port.
struct IpEndpoint {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4
  std::uint32_t scope_id = 0;              // IPv6 only
  std::uint16_t port = 0;
  bool operator==(const IpEndpoint&) const = default;
};

struct ResolvedAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // the first four for IPv4
  uint32_t scope_id = 0;            // IPv6 only
  bool operator==(const ResolvedAddress&) const = default;
};

// Who holds the TCP listener that takes connections to 127.0.0.1 on one port, as far as a
// program without privileges can tell.
struct ListenerOwner {
  // The account the listening socket belongs to: the machine's own, this program's, or another.
  // Linux: the socket's owner (root is the machine's own), which anyone may read. Windows shows
  // no program of the person's account the account of the system's processes: there it is this
  // program's for a holder of its own account, else another's.
  enum class Account { system, own, other };
  ListenerOwner() = default;
  ListenerOwner(Account account, std::optional<std::uint32_t> pid, std::optional<std::uint32_t> session = {},
                std::filesystem::path image = {})
      : account(account), pid(pid), session(session), image(std::move(image)) {}

  Account account = Account::other;
  // The process that holds the socket; none when this program may not look into it (another
  // account's process, seen by a program without privileges).
  std::optional<std::uint32_t> pid;
  // Windows: the holder's session and the full path of its executable, where the system tells
  // them with no more than the limited query right (none, and empty, when it does not); none on
  // Linux.
  std::optional<std::uint32_t> session;
  std::filesystem::path image;
  bool operator==(const ListenerOwner&) const = default;
};

// A loopback port this program holds for itself (Network::hold_loopback_port); destroying it
// lets the port go.
class HeldPort {
public:
  virtual ~HeldPort() = default;
};

class Network {
public:
  virtual ~Network() = default;

  // One look-up of the pair (host, port): the addresses in the resolver's order, each once;
  // empty when the look-up fails or yields nothing, and for a host holding a NUL character, of
  // which the system would look up only the part before it. Blocks for as long as the resolver
  // takes, without a time-out of its own.
  virtual std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port) = 0;

  // Opens a TCP connection to `to` within `timeout` and closes it at once, sending nothing.
  // True only when the connection was made; a refusal, an unreachable address and the time-out
  // give false.
  virtual bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) = 0;

  // The holder of the listener on 127.0.0.1:port (a listener on the wildcard address counts,
  // the one on 127.0.0.1 itself first, as connections reach it first); nullopt when nobody
  // listens there. `look_first` names the process that most likely holds it, where a backend
  // has to search the processes for the holder. Fails when the system's table of listeners
  // cannot be read.
  virtual Result<std::optional<ListenerOwner>> loopback_listener(std::uint16_t port,
                                                                 std::optional<std::uint32_t> look_first) = 0;

  // The same for the UDP socket bound to 127.0.0.1:port or the wildcard address (Windows: the
  // owning process of GetExtendedUdpTable): what is sent there reaches its holder.
  virtual Result<std::optional<ListenerOwner>> loopback_udp_socket(std::uint16_t port,
                                                                   std::optional<std::uint32_t> look_first) = 0;

  // Holds 127.0.0.1:port, TCP or UDP, until the handle is destroyed, so that no other socket can
  // be bound there meanwhile, on 127.0.0.1 or the wildcard address, with or without address reuse,
  // by this account or another (Linux: the socket asks for no address or port sharing; Windows:
  // SO_EXCLUSIVEADDRUSE). The TCP socket is bound but never listens, so every connection to the
  // port is refused; the UDP socket reads nothing. As it accepts no connection, letting it go
  // leaves nothing winding down: the port can be bound again at once. Fails with
  // ErrorKind::in_use when another socket has the port.
  virtual Result<std::unique_ptr<HeldPort>> hold_loopback_port(std::uint16_t port, bool udp) = 0;
};

// `text` as an IPv4 or IPv6 literal, exactly as written (no brackets, nothing trimmed), read by
// the one literal reader of ip_address_text.h; nullopt when it is none.
std::optional<IpEndpoint> parse_ip_literal(const std::string& text, std::uint16_t port);

// The first address that `network` resolves (host, port) to, with that port; nullopt when there
// is none.
std::optional<IpEndpoint> first_resolved(Network& network, const std::string& host, std::uint16_t port);

// Whether something accepts TCP connections on 127.0.0.1:port, given up after `timeout`.
bool probe_loopback_port(Network& network, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace mirvel::platform
