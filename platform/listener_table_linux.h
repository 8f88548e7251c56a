#pragma once
// Who holds a loopback TCP listener or UDP socket, read from the kernel's socket tables: the
// socket's owner uid and inode in /proc/net/tcp{,6} or udp{,6}, the inode among /proc/<pid>/fd's
// links.

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "platform/network.h"

namespace mirvel::platform::linux_backend {

Result<std::optional<ListenerOwner>> loopback_listener_owner(std::uint16_t port,
                                                             std::optional<std::uint32_t> look_first);
// The same for the UDP socket bound to the port, from /proc/net/udp{,6}.
Result<std::optional<ListenerOwner>> loopback_udp_owner(std::uint16_t port, std::optional<std::uint32_t> look_first);

}  // namespace mirvel::platform::linux_backend
