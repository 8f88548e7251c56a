#include "core/version_order.h"

#include <gtest/gtest.h>

namespace mirvel {
namespace {

TEST(VersionOrder, FollowsThePagesRule) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.1.20", "0.1.20", 0},   {"1.2", "1.2.0", 0},      {" 1.2 ", "1.2", 0},   {"0.2.0-beta", "0.2.0", 0},
      {"v1.2", "0.2", 0},        {"0.0.1", "0.1.20", -1},  {"0.1.9", "0.1.20", -1}, {"0.2.0", "0.1.20", 1},
      {"1", "0.99.99", 1},       {"2.0", "10.0", -1},      {"-3.1", "0.1", 0},    {"", "0", 0},
      {"1.2.3.4", "1.2.3", 1},   {"99999999999999999999999", "1", 1},
  };
  for (const auto& c : cases) {
    const int got = compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    const int back = compare_versions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace mirvel
