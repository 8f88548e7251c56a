#pragma once
// Real TCP listeners on the loopback addresses (127.0.0.1, ::1) for tests of the system's
// network, bound UDP sockets, and a port that nothing listens on. Connections are left unaccepted in the backlog.
// One thread at a time.

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "platform/network.h"

namespace mirvel::platform::testing {

class LoopbackListener {
public:
  // A listener on a free port of the family's loopback address; fails where the family has no
  // loopback (a machine without IPv6).
  static Result<LoopbackListener> open(IpEndpoint::Family family = IpEndpoint::Family::V4);
  // A listener on 127.0.0.1:port; fails with the system's error when the port is taken.
  static Result<LoopbackListener> open_at(uint16_t port);
  // Not a listener: a UDP socket bound to 127.0.0.1:port, a free port for 0; fails with the
  // system's error when the port is taken.
  static Result<LoopbackListener> bind_udp(uint16_t port = 0);
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();  // stops listening

  uint16_t port() const { return endpoint_.port; }
  const IpEndpoint& endpoint() const { return endpoint_; }

  // A port of the family's loopback address that was free a moment ago and is bound by no one.
  static Result<IpEndpoint> closed_endpoint(IpEndpoint::Family family = IpEndpoint::Family::V4);

private:
  struct Socket;  // the backend's
  LoopbackListener(std::unique_ptr<Socket> socket, IpEndpoint endpoint);
  std::unique_ptr<Socket> socket_;
  IpEndpoint endpoint_;
};

}  // namespace mirvel::platform::testing
