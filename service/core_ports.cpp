/*
 * Decides whose the cores' loopback ports are by asking the network for the owner of each socket.
 * Before a start any owner at all is a refusal; after it the same look-up is repeated until xray's
 * own process id is found on every port, or until something rules that out.
 */
#include "service/core_ports.h"

#include "service/core_programs.h"

namespace mirvel::service {

namespace {

std::string port_text(const CorePort& port) {
  return std::to_string(port.port) + (port.udp ? " (UDP)" : "");
}

// Three outcomes: an error when the look-up failed, an empty optional when nobody has the port,
// else its owner. The callers must test both layers.
Result<std::optional<platform::ListenerOwner>> holder(platform::Network& network, const CorePort& port,
                                                      std::optional<uint32_t> look_first) {
  auto owner = port.udp ? network.loopback_udp_socket(port.port, look_first)
                        : network.loopback_listener(port.port, look_first);
  return std::move(owner).context("не удалось узнать, чей порт " + port_text(port));
}

Error taken(const CorePort& port) { return Error(port_taken_text(port), ErrorKind::in_use); }

}  // namespace

std::vector<CorePort> core_ports(bool proxy_only) {
  // xray's SOCKS inbound takes UDP on its own port ("udp": true).
  if (proxy_only) return {{PROXY_SOCKS_PORT, false}, {PROXY_SOCKS_PORT, true}, {PROXY_HTTP_PORT, false}};
  return {{TUNNEL_SOCKS_PORT, false}, {TUNNEL_SOCKS_PORT, true}};
}

std::string port_taken_text(const CorePort& port) { return "порт " + port_text(port) + " занят другой программой"; }

Status ensure_ports_free(platform::Network& network, const std::vector<CorePort>& ports) {
  for (const CorePort& port : ports) {
    auto owner = holder(network, port, std::nullopt);
    if (!owner) return std::move(owner).error();
    if (*owner) return taken(port);
  }
  return ok_status();
}

Status await_core_ports(platform::Env& env, platform::ChildProcess& xray, const std::vector<CorePort>& ports,
                        std::chrono::milliseconds wait) {
  platform::Clock& clock = env.clock();
  const auto deadline = clock.steady_now() + wait;
  for (;;) {
    const CorePort* missing = nullptr;
    // The pass goes on after a missing port, so a stranger on a later one is reported at once and
    // not after the whole wait. Only the first missing port is remembered, for the error texts.
    for (const CorePort& port : ports) {
      auto owner = holder(env.network(), port, xray.pid());
      if (!owner) return std::move(owner).error();
      if (!*owner) {
        if (!missing) missing = &port;
        continue;
      }
      // A holder this service cannot look into is nobody it started.
      if ((*owner)->pid != xray.pid()) return taken(port);
    }
    if (!missing) return ok_status();
    // An exit status that cannot be read counts as an exit.
    auto exited = xray.try_wait();
    if (!exited || *exited) return Error("ядро завершилось, не открыв порт " + port_text(*missing));
    // Tested after a full pass, so even a wait of zero looks at each port once. The text has whole
    // seconds, rounded down: 5000 ms reads as 5.
    if (clock.steady_now() >= deadline) {
      return Error("ядро не открыло порт " + port_text(*missing) + " за " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " с");
    }
    clock.sleep_for(CORE_PORTS_POLL);
  }
}

}  // namespace mirvel::service
