#include "service/core_ports.h"

#include "service/core_programs.h"

namespace mirvel::service {

namespace {

Result<std::optional<platform::ListenerOwner>> holder(platform::Network& network, uint16_t port,
                                                      std::optional<uint32_t> look_first) {
  return network.loopback_listener(port, look_first).context("не удалось узнать, чей порт " + std::to_string(port));
}

}  // namespace

std::vector<uint16_t> core_ports(bool proxy_only) {
  if (proxy_only) return {PROXY_SOCKS_PORT, PROXY_HTTP_PORT};
  return {TUNNEL_SOCKS_PORT};
}

std::string port_taken_text(uint16_t port) { return "порт " + std::to_string(port) + " занят другой программой"; }

Status ensure_ports_free(platform::Network& network, const std::vector<uint16_t>& ports) {
  for (uint16_t port : ports) {
    auto owner = holder(network, port, std::nullopt);
    if (!owner) return std::move(owner).error();
    if (*owner) return Error(port_taken_text(port));
  }
  return ok_status();
}

Status await_core_ports(platform::Env& env, platform::ChildProcess& xray, const std::vector<uint16_t>& ports,
                        std::chrono::milliseconds wait) {
  platform::Clock& clock = env.clock();
  const auto deadline = clock.steady_now() + wait;
  for (;;) {
    const uint16_t* missing = nullptr;
    for (const uint16_t& port : ports) {
      auto owner = holder(env.network(), port, xray.pid());
      if (!owner) return std::move(owner).error();
      if (!*owner) {
        if (!missing) missing = &port;
        continue;
      }
      // A holder this service cannot look into is nobody it started.
      if ((*owner)->pid != xray.pid()) return Error(port_taken_text(port));
    }
    if (!missing) return ok_status();
    auto exited = xray.try_wait();
    if (!exited || *exited) return Error("ядро завершилось, не открыв порт " + std::to_string(*missing));
    if (clock.steady_now() >= deadline) {
      return Error("ядро не открыло порт " + std::to_string(*missing) + " за " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " с");
    }
    clock.sleep_for(CORE_PORTS_POLL);
  }
}

}  // namespace mirvel::service
