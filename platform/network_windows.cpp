#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend_windows.h"
#include "platform/network.h"
#include "platform/os_error.h"
#include "platform/socket_holder_windows.h"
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

// Holds Winsock for as long as the socket lives, so that it may outlive the network that made it.
class WindowsHeldPort : public HeldPort {
public:
  explicit WindowsHeldPort(SOCKET s) : s_(s) {}
  ~WindowsHeldPort() override {
    ::closesocket(s_);
    ::WSACleanup();
  }
  WindowsHeldPort(const WindowsHeldPort&) = delete;
  WindowsHeldPort& operator=(const WindowsHeldPort&) = delete;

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

  Result<std::optional<ListenerOwner>> loopback_listener(std::uint16_t port,
                                                         std::optional<std::uint32_t> look_first) override {
    return owner_in_table(port, look_first, SOCK_STREAM);
  }

  Result<std::optional<ListenerOwner>> loopback_udp_socket(std::uint16_t port,
                                                           std::optional<std::uint32_t> look_first) override {
    return owner_in_table(port, look_first, SOCK_DGRAM);
  }

  Result<std::unique_ptr<HeldPort>> hold_loopback_port(std::uint16_t port, bool udp) override {
    WSADATA wsa{};
    if (int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return os_error(rc);
    SOCKET s = ::WSASocketW(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      Error e = os_error(::WSAGetLastError());
      ::WSACleanup();
      return e;
    }
    auto held = std::make_unique<WindowsHeldPort>(s);
    // Exclusive use, or a socket that sets SO_REUSEADDR could be bound on top of this one. And
    // the wildcard address: an exclusive bind of 127.0.0.1 alone still lets another socket bind
    // the wildcard address, whose listener would then take the connections to 127.0.0.1.
    BOOL exclusive = TRUE;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(port);
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      // A bind under another socket's exclusive claim is answered with access denied.
      int code = ::WSAGetLastError();
      return os_error(code == WSAEACCES ? WSAEADDRINUSE : code);
    }
    return std::unique_ptr<HeldPort>(std::move(held));
  }

private:
  // The system's table of TCP listeners or of UDP sockets, with each one's process.
  static DWORD read_table(std::vector<unsigned char>& buffer, int type) {
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
      buffer.resize(size);
      void* at = buffer.empty() ? nullptr : buffer.data();
      rc = type == SOCK_STREAM ? ::GetExtendedTcpTable(at, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0)
                               : ::GetExtendedUdpTable(at, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    }
    return rc;
  }

  // The process named for `port` in a table of `type`: the one on 127.0.0.1 first, else the one
  // on the wildcard address.
  template <typename Table>
  static std::optional<DWORD> named_owner(const std::vector<unsigned char>& buffer, std::uint16_t port) {
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    std::optional<DWORD> exact, wildcard;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      if (row.dwLocalAddr == htonl(INADDR_LOOPBACK)) exact = row.dwOwningPid;
      if (row.dwLocalAddr == htonl(INADDR_ANY)) wildcard = row.dwOwningPid;
    }
    return exact ? exact : wildcard;
  }

  Result<std::optional<ListenerOwner>> owner_in_table(std::uint16_t port, std::optional<std::uint32_t> look_first,
                                                      int type) {
    // The table names every socket's process, so there is nothing to search (but see below).
    std::vector<unsigned char> buffer;
    if (DWORD rc = read_table(buffer, type); rc != NO_ERROR) {
      return os_error(static_cast<int>(rc))
          .context(type == SOCK_STREAM ? "cannot read the table of TCP listeners" : "cannot read the table of UDP sockets");
    }
    const std::optional<DWORD> pid = type == SOCK_STREAM ? named_owner<MIB_TCPTABLE_OWNER_PID>(buffer, port)
                                                         : named_owner<MIB_UDPTABLE_OWNER_PID>(buffer, port);
    if (!pid) return std::optional<ListenerOwner>();
    // No process holds a socket as the idle process: 0 is a table that names no owner (wine's).
    // The process named first may still be found holding the socket among its handles.
    if (*pid == 0) {
      if (look_first && process_holds_socket_on(*look_first, port, type)) return std::optional(holder(*look_first));
      return std::optional<ListenerOwner>(ListenerOwner{ListenerOwner::Account::other, std::nullopt});
    }
    return std::optional(holder(*pid));
  }

private:
  // What a program without privileges may learn of the process: its session and its image
  // with the limited query right, and whether it runs as our own user (a token of our own
  // account opens). Nothing here tells a process of the system's by its token, which such a
  // program may not open.
  static ListenerOwner holder(DWORD pid) {
    ListenerOwner owner{ListenerOwner::Account::other, pid};
    DWORD session = 0;
    if (::ProcessIdToSessionId(pid, &session)) owner.session = session;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return owner;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
      image.resize(size);
      owner.image = std::filesystem::path(image);
    }
    std::vector<unsigned char> theirs = token_user(process), ours = token_user(::GetCurrentProcess());
    ::CloseHandle(process);
    if (!theirs.empty() && !ours.empty() &&
        ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                   reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid)) {
      owner.account = ListenerOwner::Account::own;
    }
    return owner;
  }

  // The TOKEN_USER of the process, empty when it cannot be read.
  static std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> out(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, out.data(), size, &size)) out.clear();
    ::CloseHandle(token);
    return out;
  }

  WSADATA wsa_{};
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Network> windows_backend::make_network() { return std::make_unique<WindowsNetwork>(); }

}  // namespace mirvel::platform
