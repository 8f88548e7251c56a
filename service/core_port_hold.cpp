/*
 * Keeps pairs of a port and the object that holds it; a port stays held as long as its pair lives,
 * whether in this list or moved to another hold's.
 */
#include "service/core_port_hold.h"

#include <algorithm>

#include "service/service_log.h"

namespace mirvel::service {

void CorePortHold::hold(platform::Network& network, const std::vector<CorePort>& ports) {
  std::lock_guard lock(mu_);
  for (const CorePort& port : ports) {
    // Asked anew for each port, so one listed twice in `ports` is held once.
    if (std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == port; })) continue;
    auto held = network.hold_loopback_port(port.port, port.udp);
    if (!held) {
      log_line("ядра: порт " + std::to_string(port.port) + (port.udp ? " (UDP)" : "") +
               " не удержан до перезапуска: " + held.error().joined());
      continue;
    }
    held_.emplace_back(port, std::move(*held));
  }
}

void CorePortHold::take_over(CorePortHold& other) {
  // Locking one mutex twice below would be undefined.
  if (&other == this) return;
  // Takes both mutexes without deadlock, even if two holds take over from each other at once.
  std::scoped_lock lock(mu_, other.mu_);
  for (auto& h : other.held_) held_.push_back(std::move(h));
  other.held_.clear();
}

void CorePortHold::release() {
  // Declared before the lock and so destroyed after it: the ports are closed with the mutex
  // already free.
  std::vector<std::pair<CorePort, std::unique_ptr<platform::HeldPort>>> gone;
  std::lock_guard lock(mu_);
  gone.swap(held_);
}

std::vector<CorePort> CorePortHold::held() const {
  std::lock_guard lock(mu_);
  std::vector<CorePort> out;
  for (const auto& h : held_) out.push_back(h.first);
  return out;
}

std::vector<CorePort> CorePortHold::not_held(const std::vector<CorePort>& ports) const {
  std::vector<CorePort> here = held();
  std::vector<CorePort> out;
  for (const CorePort& p : ports) {
    if (std::find(here.begin(), here.end(), p) == here.end()) out.push_back(p);
  }
  return out;
}

}  // namespace mirvel::service
