/*
 * Implements Network with Linux sockets and getaddrinfo; the object has no fields, so each call
 * works on its own locals. A look-up copies the resolver's list into plain values before freeing
 * it, and a connect runs non-blocking and waits in poll until a deadline. Holding a port moves the
 * bound descriptor into a LinuxHeldPort that the caller then owns. Questions about a socket's
 * owner go straight to the listener table functions.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/backend_linux.h"
#include "platform/fd_linux.h"
#include "platform/listener_table_linux.h"
#include "platform/network.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

class LinuxHeldPort : public HeldPort {
public:
  explicit LinuxHeldPort(OwnedFd fd) : fd_(std::move(fd)) {}

private:
  OwnedFd fd_;
};

class LinuxNetwork : public Network {
public:
  std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port) override {
    if (host.find('\0') != std::string::npos) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
    std::vector<ResolvedAddress> out;
    for (addrinfo* a = list; a; a = a->ai_next) {
      ResolvedAddress r;
      if (a->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        std::memcpy(r.bytes.data(), &sa->sin_addr, 4);
      } else if (a->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        r.ipv6 = true;
        std::memcpy(r.bytes.data(), &sa->sin6_addr, 16);
        r.scope_id = sa->sin6_scope_id;
      } else {
        continue;
      }
      // Equality covers family, bytes and scope id, so one link-local address reached through two
      // interfaces stays as two entries, while exact repeats are dropped and the resolver's order
      // is kept.
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    ::freeaddrinfo(list);
    return out;
  }

  bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = 0;
    if (to.family == IpEndpoint::Family::V4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(to.port);
      std::memcpy(&in->sin_addr, to.address.data(), 4);
      len = sizeof(sockaddr_in);
      family = AF_INET;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(to.port);
      std::memcpy(&in6->sin6_addr, to.address.data(), 16);
      in6->sin6_scope_id = to.scope_id;
      len = sizeof(sockaddr_in6);
      family = AF_INET6;
    }

    OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
    // EINPROGRESS means the kernel carries on with the attempt in the background; any other error
    // ends the probe here, without waiting.
    if (errno != EINPROGRESS) return false;

    // poll, not select: with many probes at once the descriptor can pass FD_SETSIZE.
    using Clock = std::chrono::steady_clock;
    // Fixed once, so a poll interrupted by a signal waits again only for what remains: with 250 ms
    // given and a signal after 100, the next wait is about 150 ms.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Rounds up, as 0.4 ms cut down to 0 would count as a time-out too early. A timeout of zero
      // or less fails here unless connect succeeded at once.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      // A refused connect wakes poll just as a finished one does, so the wake-up alone proves
      // nothing; SO_ERROR holds the outcome, 0 when connected and ECONNREFUSED when refused.
      int err = 0;
      socklen_t err_len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
      return err == 0;
    }
  }

  Result<std::optional<ListenerOwner>> loopback_listener(std::uint16_t port,
                                                         std::optional<std::uint32_t> look_first) override {
    return linux_backend::loopback_listener_owner(port, look_first);
  }

  Result<std::optional<ListenerOwner>> loopback_udp_socket(std::uint16_t port,
                                                           std::optional<std::uint32_t> look_first) override {
    return linux_backend::loopback_udp_owner(port, look_first);
  }

  Result<std::unique_ptr<HeldPort>> hold_loopback_port(std::uint16_t port, bool udp) override {
    OwnedFd fd(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    if (!fd.is_open()) return last_os_error();
    // Neither SO_REUSEADDR nor SO_REUSEPORT: Linux lets a socket share the port of one that set
    // either (of a TCP socket that does not listen, of any UDP one), so this one sets none, and
    // every other bind of the port conflicts with it whatever that one sets.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    // The error is built from errno before fd is destroyed, so closing the socket cannot change
    // the code; EADDRINUSE becomes the ErrorKind::in_use that callers test for.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return last_os_error();
    return std::unique_ptr<HeldPort>(std::make_unique<LinuxHeldPort>(std::move(fd)));
  }
};

}  // namespace

std::unique_ptr<Network> linux_backend::make_network() { return std::make_unique<LinuxNetwork>(); }

}  // namespace mirvel::platform
