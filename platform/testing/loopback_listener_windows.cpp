/*
 * Opens loopback sockets for the tests through Winsock. Each factory first makes a Socket, which
 * starts Winsock, and then binds it; on success the Socket moves into the listener. On failure its
 * destructor closes whatever was opened, so the factories need no clean-up of their own.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <utility>

#include "platform/os_error.h"
#include "platform/testing/loopback_listener.h"

namespace mirvel::platform::testing {

// Holds Winsock for as long as the socket lives: Winsock counts its users.
struct LoopbackListener::Socket {
  // A constructor has no result to return, so a failed start is kept in started and reported by
  // bind_loopback.
  Socket() {
    WSADATA wsa;
    started = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }
  // The socket must be closed while Winsock is still up, and WSACleanup may only balance a
  // WSAStartup that succeeded.
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    if (started) ::WSACleanup();
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Binds a free port of the family's loopback address, listening or not; the port bound.
  Result<IpEndpoint> bind_loopback(IpEndpoint::Family family, bool listening, uint16_t port = 0, bool udp = false) {
    if (!started) return Error("Winsock did not start");
    const bool v6 = family == IpEndpoint::Family::V6;
    // Call this once per Socket: s is overwritten without closing an earlier one. The no-inherit
    // flag keeps child processes from holding the port open after the listener is gone.
    s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP, nullptr,
                     0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return os_error(::WSAGetLastError());
    // Windows lets another socket bind a port in use unless this one claims it alone.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_storage ss{};
    int len = 0;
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
    // With port 0 the system chooses at bind, so getsockname comes last to learn the real port.
    // Sockets that are not to listen skip listen().
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listening && ::listen(s, SOMAXCONN) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      // s stays set here; the destructor closes it, after the error code has been read.
      return os_error(::WSAGetLastError());
    }
    IpEndpoint ep;
    ep.family = family;
    if (v6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      // The address is copied in network order, 16 bytes or 4 for IPv4; only the port is converted
      // to host order.
      std::memcpy(ep.address.data(), &a->sin6_addr, 16);
      ep.port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      std::memcpy(ep.address.data(), &a->sin_addr, 4);
      ep.port = ntohs(a->sin_port);
    }
    return ep;
  }

  bool started = false;
  // INVALID_SOCKET until bind_loopback opens one, so destroying an unused Socket closes nothing.
  SOCKET s = INVALID_SOCKET;
};

LoopbackListener::LoopbackListener(std::unique_ptr<Socket> socket, IpEndpoint endpoint)
    : socket_(std::move(socket)), endpoint_(endpoint) {}
// Defaulted where Socket is complete, as unique_ptr needs in order to delete it. Assigning over a
// listener closes the socket it held.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

Result<LoopbackListener> LoopbackListener::open(IpEndpoint::Family family) {
  auto socket = std::make_unique<Socket>();
  auto bound = socket->bind_loopback(family, true);
  if (!bound) return std::move(bound).error();
  return LoopbackListener(std::move(socket), *bound);
}

Result<LoopbackListener> LoopbackListener::open_at(uint16_t port) {
  auto socket = std::make_unique<Socket>();
  auto bound = socket->bind_loopback(IpEndpoint::Family::V4, true, port);
  if (!bound) return std::move(bound).error();
  return LoopbackListener(std::move(socket), *bound);
}

// A datagram socket takes no listen(), so it is only bound; holding it is what keeps the port
// taken.
Result<LoopbackListener> LoopbackListener::bind_udp(uint16_t port) {
  auto socket = std::make_unique<Socket>();
  auto bound = socket->bind_loopback(IpEndpoint::Family::V4, false, port, true);
  if (!bound) return std::move(bound).error();
  return LoopbackListener(std::move(socket), *bound);
}

// The local Socket closes on return, once the endpoint is in the result. The port is free from
// then on, and nothing keeps others from binding it.
Result<IpEndpoint> LoopbackListener::closed_endpoint(IpEndpoint::Family family) {
  Socket socket;
  return socket.bind_loopback(family, false);
}

}  // namespace mirvel::platform::testing
