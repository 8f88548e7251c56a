#pragma once
// The loopback ports that xray opens are the tunnel's doors: sing-box hands the machine's
// traffic to the tunnel's port, the person's proxy settings point at the HTTP port, and the SOCKS
// port takes UDP as well. A port is the run's only while the socket on it belongs to the xray
// that the run started; whoever else holds one could read everything sent through it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/env.h"
#include "platform/process.h"

namespace mirvel::service {

// How long a core may take to open its ports after it has read its configuration.
inline constexpr std::chrono::milliseconds CORE_PORTS_WAIT{5'000};
inline constexpr std::chrono::milliseconds CORE_PORTS_POLL{25};

// One door of the core: a TCP listener, or the UDP socket on the same port.
struct CorePort {
  uint16_t port = 0;
  bool udp = false;
  bool operator==(const CorePort&) const = default;
};

// The ports xray opens: SOCKS (TCP and UDP) and HTTP in proxy-only mode, the tunnel's SOCKS port
// (TCP and UDP) else.
std::vector<CorePort> core_ports(bool proxy_only);

// "порт {} занят другой программой", with " (UDP)" after the number for the UDP side.
std::string port_taken_text(const CorePort& port);

// Fails when anybody holds one of `ports`: a core started now could not have them. A port held
// by someone else fails with ErrorKind::in_use.
Status ensure_ports_free(platform::Network& network, const std::vector<CorePort>& ports);

// Waits until the socket on every one of `ports` is held by `xray`. Fails at once when another
// process holds one (ErrorKind::in_use), when xray exits first, and when `wait` passes; a failed
// look-up fails too, as nobody can say whose the port is.
Status await_core_ports(platform::Env& env, platform::ChildProcess& xray, const std::vector<CorePort>& ports,
                        std::chrono::milliseconds wait);

}  // namespace mirvel::service
