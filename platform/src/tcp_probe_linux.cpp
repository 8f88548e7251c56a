/*
 * Turns text or a host name into an IpEndpoint and tests whether a TCP connection to one can be
 * made. parse_ip_literal reads literals without a look-up, system_resolve takes the first answer
 * of resolve_host, and either result can go to tcp_connect_and_close. That probe starts a
 * non-blocking connect, waits with poll until a deadline and reads the outcome from the socket.
 */
#include "platform/tcp_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ip_address_text.h"
#include "platform/resolver.h"

namespace mirvel::platform {

namespace {

// Closes the socket on each return path; copying is barred because two owners would close the same
// number twice.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

}  // namespace

std::optional<IpEndpoint> parse_ip_literal(const std::string& text, std::uint16_t port) {
  IpEndpoint ep;
  ep.port = port;
  if (const auto v4 = parse_ipv4_literal(text)) {
    std::copy(v4->begin(), v4->end(), ep.address.begin());
    return ep;
  }
  if (const auto v6 = parse_ipv6_literal(text)) {
    ep.family = IpEndpoint::Family::V6;
    ep.address = *v6;
    return ep;
  }
  return std::nullopt;
}

std::optional<IpEndpoint> system_resolve(const std::string& host, std::uint16_t port) {
  const std::vector<ResolvedAddress> all = resolve_host(host, port);
  if (all.empty()) return std::nullopt;
  IpEndpoint ep;
  ep.family = all.front().ipv6 ? IpEndpoint::Family::V6 : IpEndpoint::Family::V4;
  ep.address = all.front().bytes;
  ep.scope_id = all.front().scope_id;
  ep.port = port;
  return ep;
}

bool tcp_connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) {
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

  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  // EINPROGRESS means the connect is still under way; other errors are final.
  if (errno != EINPROGRESS) return false;

  // poll, not select: with many probes at once the descriptor can pass FD_SETSIZE.
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps interrupted polls from restarting the time-out: of 500 ms, an
  // interruption after 200 leaves 300.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded up, since a remaining 0.4 ms cut to 0 would give up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    int err = 0;
    socklen_t err_len = sizeof err;
    // A refused connect wakes the poll too, so only SO_ERROR tells success from failure.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
    return err == 0;
  }
}

}  // namespace mirvel::platform
