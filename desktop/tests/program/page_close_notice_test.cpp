// The real program with the real page under Xvfb: the first close request shows the page's
// one-time close-to-tray notice, its button hides the window, and later closes hide it at once.

#include <gtest/gtest.h>

#include "harness/program_session.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(PageCloseNotice, TheFirstCloseShowsTheNoticeAndItsButtonHidesTheWindow) {
  XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  platform::testing::ScratchDir home;
  Program p(program_path("mirvel-desktop-hooked"), x.display(), home.path());
  ASSERT_EQ(p.wait_for("document.readyState === 'complete' && document.querySelector('#app *') !== null", 60s), true)
      << p.standard_error();
  auto visible = [&p] { return p.control({{"op", "window"}})["value"]["visible"]; };

  // The page registers its listener shortly after start; a close before that is refused all
  // the same, so ask again until the notice shows.
  ASSERT_EQ(p.close_until("document.querySelector('#tray-ok') !== null"), true) << p.standard_error();
  EXPECT_EQ(visible(), true);
  x.screenshot("close-to-tray-notice");

  ASSERT_EQ(p.eval("document.querySelector('#tray-ok').click(); return null;")["ok"], true);
  EXPECT_EQ(p.wait_for("localStorage.getItem('mirvel.trayNoticeSeen') === '1'", 10s), true);
  EXPECT_EQ(p.visible_becomes(false), false);

  // Back through the tray; the next close hides the window without the notice.
  p.control({{"op", "tray-event"}, {"menu", "open"}});
  EXPECT_EQ(visible(), true);
  ASSERT_EQ(p.control({{"op", "close"}})["ok"], true);
  EXPECT_EQ(p.visible_becomes(false), false);
  EXPECT_EQ(p.eval("return document.querySelector('#tray-ok') === null;")["value"], true);

  p.control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_EQ(p.wait(20s), 0);
}

}  // namespace
}  // namespace mirvel::testing
