#pragma once
// Whether something accepts TCP connections on 127.0.0.1:port. Safe from any thread.

#include <chrono>
#include <cstdint>

namespace mirvel::platform {

// Connects to 127.0.0.1:port, giving up after `timeout`; a connection that succeeds is closed at
// once without sending anything. True when it connected.
bool probe_loopback_port(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace mirvel::platform
