// What the notification area's messages (version 4: the notification in lParam's low word, its
// anchor in wParam) mean as the shell's tray events, and, on a display (MIRVEL_TEST_DISPLAY_TESTS;
// see shell/tests/windows/with_test_display.sh), what the tray does with them.

#include "shell/tray_windows.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <cstdlib>
#include <vector>

namespace mirvel::shell {
namespace {

TEST(WindowsTray, PointerMessagesBecomeTheShellsTrayEvents) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::State;
  struct Case {
    UINT message;
    std::optional<TrayEvent> event;
  };
  const std::vector<Case> cases = {
      {WM_LBUTTONDOWN, TrayEvent{K::Click, B::Left, S::Down}},
      {WM_LBUTTONUP, TrayEvent{K::Click, B::Left, S::Up}},
      {WM_RBUTTONDOWN, TrayEvent{K::Click, B::Right, S::Down}},
      {WM_RBUTTONUP, TrayEvent{K::Click, B::Right, S::Up}},
      {WM_MBUTTONDOWN, TrayEvent{K::Click, B::Middle, S::Down}},
      {WM_MBUTTONUP, TrayEvent{K::Click, B::Middle, S::Up}},
      {WM_LBUTTONDBLCLK, TrayEvent{K::DoubleClick, B::Left, S::Up}},
      {WM_MOUSEMOVE, TrayEvent{K::Move, B::Left, S::Up}},
      {NIN_POPUPOPEN, TrayEvent{K::Enter, B::Left, S::Up}},
      {NIN_POPUPCLOSE, TrayEvent{K::Leave, B::Left, S::Up}},
      // The menu's and the keyboard's messages are the tray's own business, not pointer events.
      {WM_CONTEXTMENU, std::nullopt},
      {NIN_SELECT, std::nullopt},
      {NIN_KEYSELECT, std::nullopt},
      {NIN_BALLOONUSERCLICK, std::nullopt},
  };
  for (const Case& c : cases) {
    auto e = tray_event_of(c.message);
    ASSERT_EQ(e.has_value(), c.event.has_value()) << c.message;
    if (e) {
      EXPECT_EQ(e->kind, c.event->kind) << c.message;
      EXPECT_EQ(e->button, c.event->button) << c.message;
      EXPECT_EQ(e->state, c.event->state) << c.message;
    }
  }
}

class WindowsTrayOnDisplay : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("MIRVEL_TEST_DISPLAY_TESTS") == nullptr) GTEST_SKIP() << "needs a display";
    auto made = WindowsTray::create();
    ASSERT_TRUE(made.ok()) << made.error().joined();
    tray_ = std::move(made).value();
    TrayIconSettings settings;
    settings.id = "mirvel";
    static const std::vector<uint8_t> pixels(16 * 16 * 4, 0xff);
    settings.image = {16, 16, pixels};
    settings.tooltip = "Mirvel";
    settings.menu = {{"open", "Открыть Mirvel", true}, {"quit", "Выйти", true}};
    settings.menu_on_left_click = false;
    Status built = tray_->build(
        settings, [this](const TrayEvent& e) { events_.push_back(e); },
        [this](const std::string& id) { chosen_.push_back(id); });
    ASSERT_TRUE(built.ok()) << built.error().joined();
  }
  // What the notification area sends for `notification` anchored at (x, y).
  void notify(UINT notification, int x, int y) {
    ::SendMessageW(tray_->hwnd(), kTrayCallbackMessage, MAKEWPARAM(WORD(x), WORD(y)), MAKELPARAM(notification, 1));
  }
  std::unique_ptr<WindowsTray> tray_;
  std::vector<TrayEvent> events_;
  std::vector<std::string> chosen_;
};

TEST_F(WindowsTrayOnDisplay, EnterOrSpaceOnTheFocusedIconActsAsTheLeftClick) {
  notify(NIN_KEYSELECT, 1200, 780);
  ASSERT_EQ(events_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events_[i].kind, TrayEvent::Kind::Click);
    EXPECT_EQ(events_[i].button, TrayEvent::Button::Left);
  }
  EXPECT_EQ(events_[0].state, TrayEvent::State::Down);
  EXPECT_EQ(events_[1].state, TrayEvent::State::Up);
  // A mouse selection follows the button's own messages, which were the click already.
  events_.clear();
  notify(NIN_SELECT, 1200, 780);
  EXPECT_TRUE(events_.empty());
}

// The menu shown by the tray while TrackPopupMenu runs its loop on this thread: its frame, read
// by a timer of that loop, which then closes it.
RECT g_menu_frame;
bool g_menu_seen;

void CALLBACK probe_menu(HWND, UINT, UINT_PTR, DWORD) {
  if (g_menu_seen) return;
  HWND menu = ::FindWindowW(L"#32768", nullptr);
  if (!menu || !::IsWindowVisible(menu)) return;
  g_menu_seen = ::GetWindowRect(menu, &g_menu_frame) != FALSE;
  ::EndMenu();
}

TEST_F(WindowsTrayOnDisplay, TheMenuOpensAtTheAnchorNotAtThePointer) {
  struct Case {
    const char* what;
    int x, y;
  };
  // The keyboard's menu key names the icon's corner; a right click names the pointer, which
  // the notification area read when the button went up.
  const std::vector<Case> cases = {{"menu key", 640, 500}, {"right click", 300, 200}};
  for (const Case& c : cases) {
    ::SetCursorPos(20, 20);
    g_menu_seen = false;
    UINT_PTR timer = ::SetTimer(nullptr, 0, 10, probe_menu);
    notify(WM_CONTEXTMENU, c.x, c.y);
    ::KillTimer(nullptr, timer);
    ASSERT_TRUE(g_menu_seen) << c.what << ": no menu";
    int edge = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? g_menu_frame.right : g_menu_frame.left;
    EXPECT_LE(std::abs(edge - c.x), 1) << c.what;
    EXPECT_LE(std::abs(g_menu_frame.top - c.y), 1) << c.what;
  }
  EXPECT_TRUE(chosen_.empty()) << "a closed menu chose nothing";
}

TEST(WindowsTray, TheAnchorIsTwoSignedHalvesOfWParam) {
  struct Case {
    int x, y;
  };
  // A monitor left of or above the primary one has negative coordinates.
  const std::vector<Case> cases = {{0, 0}, {1919, 1079}, {-1200, 300}, {300, -40}, {-32768, 32767}};
  for (const Case& c : cases) {
    POINT p = tray_anchor(MAKEWPARAM(WORD(c.x), WORD(c.y)));
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

}  // namespace
}  // namespace mirvel::shell
