#include "core/ip_address_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/release_signature.h"

namespace mirvel {
namespace {

// The address of `hex` digits, or none for nullptr.
template <typename Bytes>
std::optional<Bytes> address_of(const char* hex) {
  if (!hex) return std::nullopt;
  Bytes out{};
  const std::string bytes = bytes_from_hex(hex).value();
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

// The answers are glibc's inet_pton's for each family (nullptr: refused); a system whose
// inet_pton differs (wine's) cannot be the oracle on Windows.
TEST(IpAddressTextTest, ParsesWhatInetPtonParses) {
  struct Case {
    const char* text;
    const char* ipv4;
    const char* ipv6;
  } cases[] = {
      {"1.2.3.4", "01020304", nullptr},
      {"0.0.0.0", "00000000", nullptr},
      {"255.255.255.255", "ffffffff", nullptr},
      {"256.1.1.1", nullptr, nullptr},
      {"01.2.3.4", nullptr, nullptr},
      {"1.2.3", nullptr, nullptr},
      {"1.2.3.4.", nullptr, nullptr},
      {"1.2.3.4.5", nullptr, nullptr},
      {".1.2.3", nullptr, nullptr},
      {"1..2.3", nullptr, nullptr},
      {" 1.2.3.4", nullptr, nullptr},
      {"1.2.3.4 ", nullptr, nullptr},
      {"1.2.3.-4", nullptr, nullptr},
      {"0x1.2.3.4", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"::", nullptr, "00000000000000000000000000000000"},
      {"::1", nullptr, "00000000000000000000000000000001"},
      {"1::", nullptr, "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", nullptr, "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7:8:9", nullptr, nullptr},
      {"1:2:3:4:5:6:7::", nullptr, "00010002000300040005000600070000"},
      {"::2:3:4:5:6:7:8", nullptr, "00000002000300040005000600070008"},
      {"1:2:3:4:5:6:7::8", nullptr, nullptr},
      {"1:2:3:4:5:6::7:8", nullptr, nullptr},
      {":1::2", nullptr, nullptr},
      {"1::2:", nullptr, nullptr},
      {"1:::2", nullptr, nullptr},
      {"1::2::3", nullptr, nullptr},
      {":::", nullptr, nullptr},
      {"12345::", nullptr, nullptr},
      {"abcd:EF01::", nullptr, "abcdef01000000000000000000000000"},
      {"g::", nullptr, nullptr},
      {"::ffff:1.2.3.4", nullptr, "00000000000000000000ffff01020304"},
      {"::1.2.3.4", nullptr, "00000000000000000000000001020304"},
      {"1:2:3:4:5:6:1.2.3.4", nullptr, "00010002000300040005000601020304"},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, nullptr},
      {"::1.2.3", nullptr, nullptr},
      {"::1.2.3.04", nullptr, nullptr},
      {"1.2.3.4::", nullptr, nullptr},
      {"::1.2.3.4:5", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"fe80::1%eth0", nullptr, nullptr},
      {"FE80:0:0:0:0:0:0:1", nullptr, "fe800000000000000000000000000001"},
      {"0:0:0:0:0:0:0:0", nullptr, "00000000000000000000000000000000"},
      {"::0:0", nullptr, "00000000000000000000000000000000"},
      {"2001:db8::", nullptr, "20010db8000000000000000000000000"},
      {"1::1.2.3.4", nullptr, "00010000000000000000000001020304"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ipv4_literal(c.text), address_of<Ipv4Bytes>(c.ipv4)) << '"' << c.text << '"';
    EXPECT_EQ(parse_ipv6_literal(c.text), address_of<Ipv6Bytes>(c.ipv6)) << '"' << c.text << '"';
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

}  // namespace
}  // namespace mirvel
