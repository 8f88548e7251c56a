#include "platform/window_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/backend_linux.h"
#include "platform/testing/x_test_display.h"

namespace mirvel::platform {
namespace {

// The windows as the Linux backend lists them for a program whose DISPLAY was `display` at its
// entry ("": none).
std::vector<TopLevelWindow> listed(const std::string& display) {
  ProcessEnvironment environment;
  if (!display.empty()) environment.set("DISPLAY", display);
  return linux_backend::make_processes(environment)->top_level_windows();
}

TEST(WindowListTest, NoDisplayMeansNoWindows) {
  EXPECT_TRUE(listed("").empty());
  EXPECT_TRUE(listed(":64999").empty());  // nothing serves it
}

TEST(WindowListTest, ReadsTheWindowManagersListTopFirst) {
  testing::XTestDisplay x;
  if (!x.available()) GTEST_SKIP() << "Xvfb is not installed";

  // Plain Xvfb has no window manager and so no list.
  EXPECT_TRUE(listed(x.name()).empty());

  const uint32_t me = static_cast<uint32_t>(::getpid());
  xcb_window_t inbox = x.create_window(me, std::string("Inbox — Почта"));
  xcb_window_t dialog = x.create_window(me, std::string("Save as"), inbox);
  xcb_window_t no_pid = x.create_window(std::nullopt, std::string("orphan"));
  xcb_window_t bad_utf8 = x.create_window(me + 1, std::string("ab\xff"));
  xcb_window_t untitled = x.create_window(me, std::nullopt);
  xcb_window_t gone = x.create_window(me, std::string("gone"));
  x.destroy_window(gone);

  const TopLevelWindow w_inbox{me, "Inbox — Почта", true, false};
  const TopLevelWindow w_dialog{me, "Save as", true, true};
  const TopLevelWindow w_no_pid{0, "orphan", true, false};
  const TopLevelWindow w_bad{me + 1, "ab\xEF\xBF\xBD", true, false};
  const TopLevelWindow w_untitled{me, "", true, false};
  const TopLevelWindow w_gone{0, "", true, false};

  x.set_root_list("_NET_CLIENT_LIST", {inbox, dialog, no_pid, bad_utf8, untitled, gone});
  EXPECT_EQ(listed(x.name()),
            (std::vector<TopLevelWindow>{w_inbox, w_dialog, w_no_pid, w_bad, w_untitled, w_gone}));

  // The stacking list runs bottom to top, and wins when the window manager keeps one.
  x.set_root_list("_NET_CLIENT_LIST_STACKING", {untitled, bad_utf8, inbox});
  EXPECT_EQ(listed(x.name()), (std::vector<TopLevelWindow>{w_inbox, w_bad, w_untitled}));
}

TEST(WindowListTest, KeptConnectionGivesWayToTheNextServer) {
  for (int round = 0; round < 2; ++round) {
    testing::XTestDisplay x;
    if (!x.available()) GTEST_SKIP() << "Xvfb is not installed";
    xcb_window_t w = x.create_window(7, "round " + std::to_string(round));
    x.set_root_list("_NET_CLIENT_LIST", {w});
    EXPECT_EQ(listed(x.name()),
              (std::vector<TopLevelWindow>{{7, "round " + std::to_string(round), true, false}}));
  }
}

}  // namespace
}  // namespace mirvel::platform
