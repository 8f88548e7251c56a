#include "platform/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirvel::platform {

namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::optional<IpEndpoint> from_sockaddr(const sockaddr* sa) {
  IpEndpoint ep;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ep.family = IpEndpoint::Family::V4;
    std::memcpy(ep.address.data(), &in->sin_addr, 4);
    ep.port = ntohs(in->sin_port);
    return ep;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ep.family = IpEndpoint::Family::V6;
    std::memcpy(ep.address.data(), &in6->sin6_addr, 16);
    ep.scope_id = in6->sin6_scope_id;
    ep.port = ntohs(in6->sin6_port);
    return ep;
  }
  return std::nullopt;
}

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
  // inet_pton reads a C string: an embedded NUL would let "127.0.0.1\0junk" pass.
  if (holds_nul(text)) return std::nullopt;
  IpEndpoint ep;
  ep.port = port;
  if (::inet_pton(AF_INET, text.c_str(), ep.address.data()) == 1) {
    ep.family = IpEndpoint::Family::V4;
    return ep;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ep.address.data()) == 1) {
    ep.family = IpEndpoint::Family::V6;
    return ep;
  }
  return std::nullopt;
}

std::optional<IpEndpoint> system_resolve(const std::string& host, std::uint16_t port) {
  if (holds_nul(host)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  std::optional<IpEndpoint> first = from_sockaddr(list->ai_addr);
  ::freeaddrinfo(list);
  return first;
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
  if (errno != EINPROGRESS) return false;

  // poll, not select: with many probes at once the descriptor can pass FD_SETSIZE.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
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
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
    return err == 0;
  }
}

}  // namespace mirvel::platform
