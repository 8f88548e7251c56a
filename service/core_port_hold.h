#pragma once
// The cores' loopback ports held by the service itself while no xray of its has them: from an
// xray's end until the next start of the cores lets them go just before xray opens them, or until
// the tunnel is no longer wanted. Whoever took a port in between would be handed what is sent
// there: the person's browsing through the proxy settings, the machine's traffic from a sing-box
// not yet ended. A held TCP port refuses every connection (platform::Network::hold_loopback_port).
//
// Thread-safe: an xray's exit watcher holds the ports of its run while the run's owner may ask.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/network.h"
#include "service/core_ports.h"

namespace mirvel::service {

class CorePortHold {
public:
  CorePortHold() = default;
  // Moving takes the ports over; what the target held is let go first.
  CorePortHold(CorePortHold&& other) noexcept { take_over(other); }
  CorePortHold& operator=(CorePortHold&& other) noexcept {
    if (&other != this) {
      release();
      take_over(other);
    }
    return *this;
  }

  // Holds each of `ports` not held here yet. A port that another program has by now stays its
  // own, and the next start of the cores refuses it; the miss is logged.
  void hold(platform::Network& network, const std::vector<CorePort>& ports);
  // Takes over what `other` holds; `other` holds nothing afterwards.
  void take_over(CorePortHold& other);
  // Lets every port go.
  void release();

  // The ports held now, in the order they were held.
  std::vector<CorePort> held() const;
  // Those of `ports` not held here.
  std::vector<CorePort> not_held(const std::vector<CorePort>& ports) const;

private:
  mutable std::mutex mu_;
  std::vector<std::pair<CorePort, std::unique_ptr<platform::HeldPort>>> held_;
};

}  // namespace mirvel::service
