// The real program, black box: without a display, and under Xvfb with the fixture page.

#include <gtest/gtest.h>

#include "harness/other_x_client.h"
#include "harness/program_session.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(Program, WithoutADisplayEndsWith101AndSaysWhy) {
  platform::testing::ScratchDir home;
  Program p(program_path("mirvel-desktop"), "", home.path());
  auto status = p.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  EXPECT_NE(p.standard_error().find("не удалось запустить окно Mirvel"), std::string::npos) << p.standard_error();
}

class ProgramWindow : public ::testing::Test {
protected:
  XServer x;
  platform::testing::ScratchDir home;
  void SetUp() override { ASSERT_TRUE(x.ok()) << "Xvfb did not start"; }
};

TEST_F(ProgramWindow, ServesTheFixturePageUnderItsPolicyAndKeepsLocalStorage) {
  {
    Program p(program_path("mirvel-desktop-test"), x.display(), home.path());
    auto report = p.wait_for("window.fixtureReport", 40s);
    ASSERT_TRUE(report.is_object()) << report.dump() << p.standard_error();
    EXPECT_EQ(report["moduleRan"], true);
    EXPECT_EQ(report["inlineScriptRan"], false);  // no hash of it in the policy
    EXPECT_EQ(report["evalThrew"], true);
    EXPECT_EQ(report["secure"], true);
    EXPECT_EQ(report["starts"], 1);
    EXPECT_EQ(report["pictureBytes"], 6000);
    EXPECT_EQ(p.eval("return window.inlineScriptRan === true;")["value"], false);
    EXPECT_EQ(p.eval("return getComputedStyle(document.body).backgroundColor;")["value"], "rgb(10, 9, 16)");

    auto w = p.control({{"op", "window"}});
    ASSERT_EQ(w["ok"], true) << w.dump();
    EXPECT_EQ(w["value"]["title"], "Mirvel");
    EXPECT_EQ(w["value"]["visible"], true);
    EXPECT_EQ(w["value"]["resizable"], false);
    EXPECT_EQ(w["value"]["uri"], "mirvel://localhost/index.html");
    x.screenshot("fixture-page");
    // A write just before the end must reach a start that follows at once.
    p.eval("localStorage.setItem('mirvel.fixture.last', 'at-exit'); return null;");
    ASSERT_EQ(p.control({{"op", "exit"}, {"status", 0}})["ok"], true);
    EXPECT_EQ(p.wait(20s), 0);
  }
  Program again(program_path("mirvel-desktop-test"), x.display(), home.path());
  auto report = again.wait_for("window.fixtureReport", 40s);
  ASSERT_TRUE(report.is_object()) << report.dump() << again.standard_error();
  EXPECT_EQ(report["starts"], 2);
  EXPECT_EQ(again.eval("return localStorage.getItem('mirvel.fixture.last');")["value"], "at-exit");
}

// The window takes the settings' 736 × 736 where the screen has room, and shrinks, square, to
// the work area of one that has not (a small laptop's, or a large scale's); the page follows.
TEST(ProgramWindowSize, TheWindowFitsTheScreensWorkArea) {
  struct Case {
    const char* screen;
    int side;  // this X server has no window manager: no frame, the work area is the screen
  };
  for (const Case& c : {Case{"1280x1024x24", 736}, Case{"1024x600x24", 600}, Case{"800x700x24", 700}}) {
    XServer x(c.screen);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    platform::testing::ScratchDir home;
    Program p(program_path("mirvel-desktop-test"), x.display(), home.path());
    ASSERT_TRUE(p.wait_for("window.fixtureReport", 40s).is_object()) << p.standard_error();
    auto w = p.control({{"op", "window"}});
    ASSERT_EQ(w["ok"], true) << w.dump();
    EXPECT_EQ(w["value"]["inner"], (nlohmann::json{c.side, c.side})) << c.screen << " " << w.dump();
    EXPECT_EQ(p.wait_for("innerWidth === " + std::to_string(c.side) + " && innerHeight === " + std::to_string(c.side),
                         10s),
              true)
        << c.screen << " " << p.eval("return [innerWidth, innerHeight];").dump();
    ASSERT_EQ(p.control({{"op", "exit"}, {"status", 0}})["ok"], true);
    EXPECT_EQ(p.wait(20s), 0);
  }
}

// The page rests its decorations by what the engine tells it: the focus leaving for another
// window, the window hidden to the tray and shown again from it.
TEST_F(ProgramWindow, ThePageHearsTheFocusGoAndTheWindowHiddenAndBack) {
  Program p(program_path("mirvel-desktop-test"), x.display(), home.path());
  ASSERT_TRUE(p.wait_for("window.fixtureReport", 40s).is_object()) << p.standard_error();
  ASSERT_EQ(p.wait_for("document.hasFocus() && document.visibilityState === 'visible'", 10s), true);
  p.eval("window.heard = [];"
         "addEventListener('blur', () => heard.push('blur'));"
         "addEventListener('focus', () => heard.push('focus'));"
         "document.addEventListener('visibilitychange', () => heard.push(document.visibilityState));"
         "return null;");
  OtherXClient other(x.display());
  ASSERT_TRUE(other.ok());
  other.take_focus();
  EXPECT_EQ(p.wait_for("!document.hasFocus() && heard.includes('blur')", 10s), true) << p.eval("return heard;").dump();

  // Hidden to the tray. (Minimizing needs a window manager, which this X server has not.)
  ASSERT_EQ(p.eval("await mirvelShell.invoke('hide_window'); return null;")["ok"], true);
  EXPECT_EQ(p.wait_for("document.visibilityState === 'hidden' && heard.includes('hidden')", 10s), true)
      << p.eval("return heard;").dump();
  ASSERT_EQ(p.control({{"op", "tray-event"}, {"menu", "open"}})["ok"], true);
  EXPECT_EQ(p.wait_for("document.visibilityState === 'visible' && document.hasFocus() && heard.at(-1) !== 'blur'", 10s),
            true)
      << p.eval("return heard;").dump();
}

// The page's last write before it asks the program to quit reaches the next start, every time:
// the program ends only once the web engine has written its storage out.
TEST_F(ProgramWindow, AValueStoredRightBeforeQuitAppIsThereAtTheNextStart) {
  for (int start = 1; start <= 6; ++start) {
    Program p(program_path("mirvel-desktop-test"), x.display(), home.path());
    ASSERT_TRUE(p.wait_for("window.fixtureReport", 40s).is_object()) << p.standard_error();
    auto before = p.eval("return localStorage.getItem('mirvel.fixture.beforeQuit');")["value"];
    if (start == 1) EXPECT_TRUE(before.is_null()) << before.dump();
    else EXPECT_EQ(before, std::to_string(start - 1)) << "start " << start;
    ASSERT_EQ(p.eval("localStorage.setItem('mirvel.fixture.beforeQuit', '" + std::to_string(start) +
                     "'); window.mirvelShell.invoke('quit_app', {}); return null;")["ok"],
              true);
    ASSERT_EQ(p.wait(20s), 0) << "start " << start << "\n" << p.standard_error();
  }
}

}  // namespace
}  // namespace mirvel::testing
