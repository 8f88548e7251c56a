#include "core/json_messages.h"

#include <gtest/gtest.h>

namespace mirvel::json {
namespace {

TEST(JsonMessagesTest, ListsAndCounts) {
  EXPECT_EQ(unknown_variant("Status", one_of({"status", "connect", "disconnect", "update"})),
            "unknown variant `Status`, expected one of `status`, `connect`, `disconnect`, `update`");
  EXPECT_EQ(invalid_length(1, elements_in_sequence(0)), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(invalid_length(2, elements_in_sequence(1)), "invalid length 2, expected 1 element in sequence");
}

}  // namespace
}  // namespace mirvel::json
