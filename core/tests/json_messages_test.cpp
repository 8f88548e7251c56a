#include "core/json_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace mirvel::json {
namespace {

TEST(JsonMessagesTest, ListsAndCounts) {
  EXPECT_EQ(unknown_variant("Status", one_of({"status", "connect", "disconnect", "update"})),
            "unknown variant `Status`, expected one of `status`, `connect`, `disconnect`, `update`");
  EXPECT_EQ(invalid_length(1, elements_in_sequence(0)), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(invalid_length(2, elements_in_sequence(1)), "invalid length 2, expected 1 element in sequence");
}

TEST(JsonMessagesTest, FloatText) {
  const std::pair<double, std::string> cases[] = {
      {443.0, "443.0"}, {0.1, "0.1"}, {-1.5, "-1.5"}, {1e23, "100000000000000000000000.0"},
      {1.5e-7, "0.00000015"}, {123.456, "123.456"}, {-0.0, "-0.0"}, {0.0, "0.0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(float_text(d), text);
}

TEST(JsonMessagesTest, DescribeEscapesQuotesBackslashesAndControls) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"plain", "string \"plain\""},
      {"q\"b\\", "string \"q\\\"b\\\\\""},
      {std::string_view("\t\r\n\0", 4), "string \"\\t\\r\\n\\0\""},
      {"\x01\x1f\x7f", "string \"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85|\xc2\xa0", "string \"\\u{85}|\xc2\xa0\""},  // C1 control escaped, NBSP kept
      {"'/ кот", "string \"'/ кот\""},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(describe(Value::string(s)), text);
  EXPECT_EQ(describe(Value::boolean(false)), "boolean `false`");
}

}  // namespace
}  // namespace mirvel::json
