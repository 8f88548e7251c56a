// What Windows lets another socket do beside a held loopback port: SO_REUSEADDR binds on top of
// a socket that did not claim its port exclusively, and an exclusive claim of 127.0.0.1 alone
// still lets a wildcard bind in, so the hold claims the wildcard address exclusively.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "platform/testing/loopback_listener.h"

namespace mirvel::platform {
namespace {

struct Attempt {
  const char* name;
  ULONG address;  // host order
  bool reuse_address;
};

constexpr Attempt kAttempts[] = {
    {"127.0.0.1", INADDR_LOOPBACK, false},
    {"127.0.0.1 SO_REUSEADDR", INADDR_LOOPBACK, true},
    {"wildcard", INADDR_ANY, false},
    {"wildcard SO_REUSEADDR", INADDR_ANY, true},
};

// Whether the socket had the port (TCP: bound and listening).
bool took(uint16_t port, bool udp, const Attempt& a) {
  SOCKET s = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  BOOL one = TRUE;
  if (a.reuse_address) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(a.address);
  at.sin_port = htons(port);
  bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && (udp || ::listen(s, 16) == 0);
  ::closesocket(s);
  return bound;
}

TEST(HeldPortWindowsTest, NoOtherSocketTakesAHeldPort) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  auto env = make_system_env(ProcessEnvironment());
  auto free_port = testing::LoopbackListener::closed_endpoint();
  ASSERT_TRUE(free_port) << free_port.error().joined();
  const uint16_t port = free_port->port;
  for (bool udp : {false, true}) {
    auto held = env->network().hold_loopback_port(port, udp);
    ASSERT_TRUE(held) << held.error().joined();
    for (const Attempt& a : kAttempts) {
      EXPECT_FALSE(took(port, udp, a)) << (udp ? "UDP " : "TCP ") << a.name;
    }
    held = Error("let go");
    EXPECT_TRUE(took(port, udp, kAttempts[1])) << "free once let go";
  }
  ::WSACleanup();
}

}  // namespace
}  // namespace mirvel::platform
