/*
 * Checks that channel_name cuts a remark before the first "app_" that follows a blank, taking that
 * one blank with it.
 */
#include "core/channel_name.h"

#include <gtest/gtest.h>

#include <string>

namespace mirvel {
namespace {

TEST(ChannelNameTest, CutsBeforeFirstAppMarker) {
  const std::pair<std::string, std::string> cases[] = {
      {"Germany 1 app_tg app_yt", "Germany 1"},
      {"Germany 1", "Germany 1"},
      {"Germanyapp_x", "Germanyapp_x"},  // "app_" must follow a blank
      {"Germany App_x", "Germany App_x"},  // case-sensitive
      {" app_only", ""},
      {"Германия app_1", "Германия"},
      {"a  app_b", "a "},
      {"", ""},
  };
  // The remark is printed because the loop continues after a mismatch.
  for (const auto& [remark, name] : cases) EXPECT_EQ(channel_name(remark), name) << remark;
}

}  // namespace
}  // namespace mirvel
