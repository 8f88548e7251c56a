/*
 * Opens loopback sockets for the tests with plain POSIX calls. The public factories all go through
 * bind_loopback, which returns a bare descriptor with the endpoint really bound; they either wrap
 * the descriptor in a Socket, which closes it with the listener, or close it at once.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/os_error.h"
#include "platform/testing/loopback_listener.h"

namespace mirvel::platform::testing {

namespace {

// A socket bound to `port` (0: a free one) of the loopback address, listening or not.
Result<std::pair<int, IpEndpoint>> bind_loopback(IpEndpoint::Family family, bool listening, uint16_t port = 0,
                                                 int type = SOCK_STREAM) {
  const bool v6 = family == IpEndpoint::Family::V6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_os_error();
  // A fixed port may still have connections of an earlier holder winding down.
  const int one = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for either family, and zeroed so that the fields not set below are 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  // The order matters: getsockname must follow bind, since with port 0 only then is the chosen
  // port known. The first failure skips the rest.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listening && ::listen(fd, 1024) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Taken before close, which may overwrite errno.
    Error e = last_os_error();
    ::close(fd);
    return e;
  }
  IpEndpoint ep;
  ep.family = family;
  if (v6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // Address bytes stay in network order, while the port is turned to host order; IPv4 fills only
    // the first 4 bytes.
    std::memcpy(ep.address.data(), &a->sin6_addr, 16);
    ep.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(ep.address.data(), &a->sin_addr, 4);
    ep.port = ntohs(a->sin_port);
  }
  // The caller now owns the descriptor and must close it.
  return std::pair{fd, ep};
}

}  // namespace

// Sole owner of the descriptor; a copy would close it twice, so copying is deleted.
struct LoopbackListener::Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

LoopbackListener::LoopbackListener(std::unique_ptr<Socket> socket, IpEndpoint endpoint)
    : socket_(std::move(socket)), endpoint_(endpoint) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Socket to delete it.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

Result<LoopbackListener> LoopbackListener::open(IpEndpoint::Family family) {
  auto bound = bind_loopback(family, true);
  if (!bound) return std::move(bound).error();
  return LoopbackListener(std::make_unique<Socket>(bound->first), bound->second);
}

Result<LoopbackListener> LoopbackListener::open_at(uint16_t port) {
  auto bound = bind_loopback(IpEndpoint::Family::V4, true, port);
  if (!bound) return std::move(bound).error();
  return LoopbackListener(std::make_unique<Socket>(bound->first), bound->second);
}

// Listening is false because listen() does not apply to datagram sockets.
Result<LoopbackListener> LoopbackListener::bind_udp(uint16_t port) {
  auto bound = bind_loopback(IpEndpoint::Family::V4, false, port, SOCK_DGRAM);
  if (!bound) return std::move(bound).error();
  return LoopbackListener(std::make_unique<Socket>(bound->first), bound->second);
}

// Binds a TCP socket without listening, so that the system picks a free port, then releases it.
// Nothing reserves the port afterwards, so another process may take it.
Result<IpEndpoint> LoopbackListener::closed_endpoint(IpEndpoint::Family family) {
  auto bound = bind_loopback(family, false);
  if (!bound) return std::move(bound).error();
  ::close(bound->first);
  return bound->second;
}

}  // namespace mirvel::platform::testing
