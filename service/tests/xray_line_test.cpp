/*
 * Pins down how channel numbers are read from xray's log lines, in tables that pair a line with
 * the expected number or with nothing. Bracketed routing marks and failed observatory probes
 * follow different rules for what may trail the digits. The last test covers accepted lines and
 * the digit helper.
 */
#include "service/xray_line.h"

#include <gtest/gtest.h>

namespace mirvel::service {
namespace {

TEST(XrayLineTest, ChannelMarks) {
  struct Case {
    std::string_view line;
    std::optional<uint64_t> index;
  };
  // The target must be "p" and decimal digits to its end, inside a closed last bracket pair.
  // Leading zeros are fine, so p007 gives 7; one past UINT64_MAX gives nothing instead of
  // wrapping.
  const Case cases[] = {
      {"2024/01/01 from tcp:1.2.3.4:5 accepted tcp:x:443 [socks-in -> p3]", 3},
      {"x [socks-in >> p0]", 0},
      {"[x -> p007]", 7},
      {"[x ->\t p12 \u3000]", 12},  // Unicode white space around the target
      {"[a -> b -> p4]", 4},        // the last arrow
      {"[a >> p1 -> p2]", 2},
      {"[x -> p18446744073709551615]", UINT64_MAX},
      {"[x -> p18446744073709551616]", std::nullopt},  // past 64 bits
      {"[x -> p]", std::nullopt},
      {"[x -> p1a]", std::nullopt},
      {"[x -> proxy]", std::nullopt},
      {"[x -> p 3]", std::nullopt},
      {"[x -> P3]", std::nullopt},
      {"[x -> +3]", std::nullopt},
      {"[p3]", std::nullopt},
      {"[x -> direct >> p1]", std::nullopt},  // a "->" whose right part is no channel: ">>" is not tried
      {"[a -> p1] then [ unclosed", std::nullopt},  // only the last "[" counts
      {"[a -> p1] [b]", std::nullopt},
      {"[x -> p5", std::nullopt},
      {"x -> p5]", std::nullopt},
      {"]x -> p5[", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the printed line tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(xray_channel_mark(c.line), c.index) << c.line;
}

TEST(XrayLineTest, ProbeFailures) {
  struct Case {
    std::string_view line;
    std::optional<uint64_t> index;
  };
  // A match takes "observatory", "error ping" and " with p" followed by a digit. Unlike a channel
  // mark, the number may have a tail: "p2: timeout" gives 2. Twenty nines exceed 64 bits and give
  // nothing.
  const Case cases[] = {
      {"[Warning] app/observatory: error ping https://x with p2: timeout", 2},
      {"error ping observatory with p10", 10},
      {"observatory error ping with p1 with p3x", 3},  // the last " with p", leading digits only
      {"observatory error ping with p", std::nullopt},
      {"observatory error ping with px1", std::nullopt},
      {"observatory error ping with p99999999999999999999", std::nullopt},
      {"observatory error pinged with p1", 1},
      {"Observatory error ping with p1", std::nullopt},  // case matters
      {"observatory ERROR PING with p1", std::nullopt},
      {"observatory with p1", std::nullopt},
      {"error ping with p1", std::nullopt},
      {"observatory error ping withp1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(xray_probe_failure(c.line), c.index) << c.line;
}

TEST(XrayLineTest, AcceptedLinesAndDigits) {
  // The word counts only with a blank on both sides: the refused lines lack the one before it or
  // the one after it.
  EXPECT_TRUE(is_xray_accepted_line("from 1.2.3.4 accepted tcp:x"));
  EXPECT_FALSE(is_xray_accepted_line("accepted tcp"));
  EXPECT_FALSE(is_xray_accepted_line("was accepted"));
  EXPECT_FALSE(is_xray_accepted_line("not_accepted here"));
  // The digits come back as text, so the leading zero stays.
  EXPECT_EQ(leading_digits("0123abc"), "0123");
  EXPECT_EQ(leading_digits("a1"), "");
  EXPECT_EQ(leading_digits("\u0663"), "");  // Arabic-Indic digits are no digits here
}

}  // namespace
}  // namespace mirvel::service
