#pragma once
// The application log's tests: a fixed time on the fake clock, over a scratch root.

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/app_log.h"
#include "desktop/tests/desktop_test_root.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {

class AppLogTest : public ::testing::Test {
protected:
  void SetUp() override { env_.fake_clock().set_system_now(when_); }
  std::filesystem::path log() const { return root_.config() / "Mirvel/app.log"; }
  // 2024-03-05 07:08:09 UTC
  const std::chrono::system_clock::time_point when_ = std::chrono::system_clock::from_time_t(1709622489);
  ScratchRoot root_;
  platform::testing::TestEnv env_{root_.environment()};
};

}  // namespace mirvel::desktop
