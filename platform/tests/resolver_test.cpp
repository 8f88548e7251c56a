#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/tcp_probe.h"

namespace mirvel::platform {
namespace {

using namespace std::string_literals;

// Every way a host text becomes an address refuses one that holds a NUL: the system reads C
// strings and would take the part before it ("localhost\0.evil" as "localhost").
TEST(ResolverTest, AHostHoldingNulIsRefusedByEveryReader) {
  const std::string held[] = {"localhost\0.evil"s, "127.0.0.1\0junk"s, "::1\0"s, "\0"s};
  for (const std::string& host : held) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(resolve_host(host, 443).empty());
    EXPECT_FALSE(system_resolve(host, 443).has_value());
    EXPECT_FALSE(parse_ip_literal(host, 443).has_value());
  }
}

TEST(ResolverTest, NamesAndLiteralsResolve) {
  std::vector<ResolvedAddress> local = resolve_host("127.0.0.1", 443);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_FALSE(local[0].ipv6);
  EXPECT_EQ(local[0].bytes[0], 127);

  auto first = system_resolve("localhost", 8443);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->port, 8443);

  auto v6 = parse_ip_literal("::1", 1);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->family, IpEndpoint::Family::V6);
  EXPECT_EQ(v6->address[15], 1);
  for (const char* none : {"[::1]", " 127.0.0.1", "127.0.0.01", "localhost", "::1%lo"}) {
    EXPECT_FALSE(parse_ip_literal(none, 1).has_value()) << none;
  }
}

}  // namespace
}  // namespace mirvel::platform
