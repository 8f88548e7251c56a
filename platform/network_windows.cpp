#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "platform/backend_windows.h"
#include "platform/network.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

class Socket {
public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

private:
  SOCKET s_;
};

class WindowsNetwork : public Network {
public:
  // Winsock counts its users: each network holds it for its life.
  WindowsNetwork() { started_ = ::WSAStartup(MAKEWORD(2, 2), &wsa_) == 0; }
  ~WindowsNetwork() override {
    if (started_) ::WSACleanup();
  }

  std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port) override {
    if (!started_ || host.find('\0') != std::string::npos) return {};
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    ADDRINFOW* list = nullptr;
    std::wstring name = wide_text(host);
    std::wstring service = std::to_wstring(port);
    if (::GetAddrInfoW(name.c_str(), service.c_str(), &hints, &list) != 0) return {};
    std::vector<ResolvedAddress> out;
    for (ADDRINFOW* a = list; a; a = a->ai_next) {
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
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    ::FreeAddrInfoW(list);
    return out;
  }

  bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) override {
    if (!started_) return false;
    sockaddr_storage ss{};
    int len = 0;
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

    Socket s(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (s.get() == INVALID_SOCKET) return false;
    u_long nonblocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return false;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;

    // select, not WSAPoll: older WSAPoll never reports a refused connect. A failed connect
    // shows in the exception set.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    timeval tv{static_cast<long>(left.count() / 1'000'000), static_cast<long>(left.count() % 1'000'000)};
    int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n <= 0 || FD_ISSET(s.get(), &failed)) return false;
    int err = 0;
    int err_len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &err_len) != 0) return false;
    return err == 0;
  }

private:
  WSADATA wsa_{};
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Network> windows_backend::make_network() { return std::make_unique<WindowsNetwork>(); }

}  // namespace mirvel::platform
