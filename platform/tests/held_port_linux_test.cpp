// What Linux lets another socket do beside a held loopback port: address and port sharing apply
// only between sockets that both ask for them, so a hold that asks for neither keeps out every
// other bind of the port, on 127.0.0.1 and the wildcard address alike, by any account.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "platform/testing/forked_children.h"
#include "platform/testing/loopback_listener.h"
#include "platform/testing/runs_as_root.h"

namespace mirvel::platform {
namespace {

struct Attempt {
  const char* name;
  uint32_t address;  // host order
  bool reuse_address;
  bool reuse_port;
};

constexpr Attempt kAttempts[] = {
    {"127.0.0.1", INADDR_LOOPBACK, false, false},
    {"127.0.0.1 SO_REUSEADDR", INADDR_LOOPBACK, true, false},
    {"127.0.0.1 SO_REUSEPORT", INADDR_LOOPBACK, false, true},
    {"127.0.0.1 both", INADDR_LOOPBACK, true, true},
    {"wildcard", INADDR_ANY, false, false},
    {"wildcard both", INADDR_ANY, true, true},
};

// 0 when the socket could not have the port (EADDRINUSE), 1 when it could, 2 on another failure.
int try_to_take(uint16_t port, bool udp, const Attempt& a) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return 2;
  const int one = 1;
  if (a.reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(a.address);
  at.sin_port = htons(port);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  if (rc == 0 && !udp) rc = ::listen(fd, 16);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return 1;
  return err == EADDRINUSE ? 0 : 2;
}

TEST(HeldPortLinuxTest, NoOtherSocketOfAnyAccountTakesAHeldPort) {
  auto env = make_system_env(ProcessEnvironment());
  auto free_port = testing::LoopbackListener::closed_endpoint();
  ASSERT_TRUE(free_port) << free_port.error().joined();
  const uint16_t port = free_port->port;
  for (bool udp : {false, true}) {
    auto held = env->network().hold_loopback_port(port, udp);
    ASSERT_TRUE(held) << held.error().joined();
    // This process's account, and another one's where the tests may switch.
    const bool other_account = testing::runs_as_root();
    for (const Attempt& a : kAttempts) {
      SCOPED_TRACE(std::string(udp ? "UDP " : "TCP ") + a.name);
      EXPECT_EQ(try_to_take(port, udp, a), 0);
      if (other_account) {
        auto outcome = run_in_children(1, [&](int) {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
          return try_to_take(port, udp, a);
        });
        EXPECT_EQ(outcome.front(), 0) << "another account";
      }
    }
    held = Error("let go");
    // Once let go, the port is anybody's at once.
    EXPECT_EQ(try_to_take(port, udp, kAttempts[1]), 1);
  }
}

}  // namespace
}  // namespace mirvel::platform
