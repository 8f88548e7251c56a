#pragma once
// The loopback ports that xray opens are the tunnel's doors: sing-box hands the machine's
// traffic to the tunnel's port, the person's proxy settings point at the HTTP port. A port is
// the run's only while the listener on it belongs to the xray that the run started; whoever else
// holds one could read everything sent through it.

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

// The ports xray listens on: SOCKS and HTTP in proxy-only mode, the tunnel's SOCKS port else.
std::vector<uint16_t> core_ports(bool proxy_only);

// "порт {} занят другой программой"
std::string port_taken_text(uint16_t port);

// Fails when anybody listens on one of `ports`: a core started now could not have them.
Status ensure_ports_free(platform::Network& network, const std::vector<uint16_t>& ports);

// Waits until the listener on every one of `ports` is held by `xray`. Fails at once when another
// process holds one, when xray exits first, and when `wait` passes; a failed look-up fails too,
// as nobody can say whose the port is.
Status await_core_ports(platform::Env& env, platform::ChildProcess& xray, const std::vector<uint16_t>& ports,
                        std::chrono::milliseconds wait);

}  // namespace mirvel::service
