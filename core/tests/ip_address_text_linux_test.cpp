// glibc's inet_ntop as the oracle of the canonical text, over many addresses.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/ip_address_text.h"

namespace mirvel {
namespace {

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
