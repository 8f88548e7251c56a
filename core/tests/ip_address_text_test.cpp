#include "core/ip_address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace mirvel {
namespace {

// glibc's inet_pton is the reference for which literals parse.
std::optional<Ipv4Bytes> system_ipv4(const std::string& text) {
  Ipv4Bytes out{};
  if (inet_pton(AF_INET, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}
std::optional<Ipv6Bytes> system_ipv6(const std::string& text) {
  Ipv6Bytes out{};
  if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

TEST(IpAddressTextTest, ParsesWhatInetPtonParses) {
  const std::string literals[] = {
      "1.2.3.4", "0.0.0.0", "255.255.255.255", "256.1.1.1", "01.2.3.4", "1.2.3", "1.2.3.4.",
      "1.2.3.4.5", ".1.2.3", "1..2.3", " 1.2.3.4", "1.2.3.4 ", "1.2.3.-4", "0x1.2.3.4", "",
      "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7::8", "1:2:3:4:5:6::7:8", ":1::2", "1::2:", "1:::2",
      "1::2::3", ":::", "12345::", "abcd:EF01::", "g::", "::ffff:1.2.3.4", "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::1.2.3.04", "1.2.3.4::",
      "::1.2.3.4:5", "[::1]", "fe80::1%eth0", "FE80:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:0",
      "::0:0", "2001:db8::", "1::1.2.3.4",
  };
  for (const auto& text : literals) {
    EXPECT_EQ(parse_ipv4_literal(text), system_ipv4(text)) << '"' << text << '"';
    EXPECT_EQ(parse_ipv6_literal(text), system_ipv6(text)) << '"' << text << '"';
  }
}

TEST(IpAddressTextTest, Rfc5952Text) {
  const std::pair<std::string, std::string> cases[] = {
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},   // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: no dotted tail (glibc writes one)
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"0:0:0:0:ffff:0:0:1", "::ffff:0:0:1"},
  };
  for (const auto& [in, out] : cases) {
    const auto parsed = parse_ipv6_literal(in);
    ASSERT_TRUE(parsed) << in;
    EXPECT_EQ(ipv6_text(*parsed), out) << in;
  }
  EXPECT_EQ(ipv4_text({10, 0, 0, 255}), "10.0.0.255");
}

TEST(IpAddressTextTest, AgreesWithInetNtopOutsideIpv4Compatible) {
  // Groups drawn from a few values so that zero runs of every length and place occur.
  std::mt19937 rng(7);
  const uint16_t values[] = {0, 0, 0, 1, 0xffff, 0x0db8, 0xabc};
  for (int round = 0; round < 20000; ++round) {
    Ipv6Bytes a{};
    for (size_t i = 0; i < 8; ++i) {
      const uint16_t g = values[rng() % std::size(values)];
      a[2 * i] = uint8_t(g >> 8);
      a[2 * i + 1] = uint8_t(g);
    }
    const bool compatible =
        std::all_of(a.begin(), a.begin() + 12, [](uint8_t b) { return b == 0; }) &&
        (a[12] | a[13]) != 0;
    if (compatible) continue;
    char system[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.data(), system, sizeof system), nullptr);
    const std::string ours = ipv6_text(a);
    ASSERT_EQ(ours, system);
    ASSERT_EQ(parse_ipv6_literal(ours), a) << ours;
  }
}

}  // namespace
}  // namespace mirvel
