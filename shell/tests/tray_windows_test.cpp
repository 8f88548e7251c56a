// What the notification area's messages (version 4: the pointer message in lParam's low word)
// mean as the shell's tray events.

#include "shell/tray_windows.h"

#include <gtest/gtest.h>

#include <shellapi.h>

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

}  // namespace
}  // namespace mirvel::shell
