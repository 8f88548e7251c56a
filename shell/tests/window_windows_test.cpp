// Window "main" on Windows as the compiled-in settings make it, on a display of its own (the
// tests that show windows run only with MIRVEL_TEST_DISPLAY_TESTS; see with_display.sh).

#include "shell/window_windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>

#include "shell/window_placement.h"

namespace mirvel::shell {
namespace {

WindowSettings main_settings() {
  WindowSettings s;
  s.label = "main";
  s.start_page = "index.html";
  s.title = "Mirvel";
  s.width = 736;
  s.height = 736;
  s.centred = true;
  s.resizable = false;
  s.maximisable = false;
  s.background = {10, 9, 16, 255};
  s.dark_theme = true;
  return s;
}

class WindowsWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("MIRVEL_TEST_DISPLAY_TESTS") == nullptr) GTEST_SKIP() << "needs a display";
    auto made = WindowsWindow::create(main_settings(), [this](WindowsWindow&) { ++closes_; });
    ASSERT_TRUE(made.ok()) << made.error().joined();
    window_ = std::move(made).value();
  }
  void pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  std::unique_ptr<WindowsWindow> window_;
  int closes_ = 0;
};

TEST_F(WindowsWindowTest, OpensWithTheSettingsClientAreaCentredAndWithoutResizing) {
  HWND h = window_->hwnd();
  UINT dpi = ::GetDpiForWindow(h);
  RECT client{};
  ::GetClientRect(h, &client);
  EXPECT_EQ(client.right, physical_pixels(736, dpi));
  EXPECT_EQ(client.bottom, physical_pixels(736, dpi));

  LONG_PTR style = ::GetWindowLongPtrW(h, GWL_STYLE);
  EXPECT_FALSE(style & WS_THICKFRAME) << "the frame must not be dragged to another size";
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE((style & WS_CAPTION) == WS_CAPTION);
  wchar_t title[32] = {};
  ::GetWindowTextW(h, title, 32);
  EXPECT_STREQ(title, L"Mirvel");
  wchar_t class_name[32] = {};
  ::GetClassNameW(h, class_name, 32);
  EXPECT_STREQ(class_name, kMainWindowClass);

  // The page's background before it paints.
  LOGBRUSH brush{};
  ASSERT_NE(::GetObjectW(reinterpret_cast<HBRUSH>(::GetClassLongPtrW(h, GCLP_HBRBACKGROUND)), sizeof brush, &brush), 0);
  EXPECT_EQ(brush.lbColor, RGB(10, 9, 16));

  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), &monitor));
  RECT frame{};
  ::GetWindowRect(h, &frame);
  const RECT& work = monitor.rcWork;
  EXPECT_LE(std::abs((frame.left + frame.right) - (work.left + work.right)), 1);
  if (frame.bottom - frame.top <= work.bottom - work.top) {
    EXPECT_LE(std::abs((frame.top + frame.bottom) - (work.top + work.bottom)), 1);
  }
}

TEST_F(WindowsWindowTest, ACloseRequestIsHandedOnAndTheWindowStays) {
  window_->show_at_start(main_settings());
  ::SendMessageW(window_->hwnd(), WM_CLOSE, 0, 0);
  ::SendMessageW(window_->hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
  pump();
  EXPECT_EQ(closes_, 2);
  EXPECT_TRUE(::IsWindow(window_->hwnd()));
  EXPECT_TRUE(::IsWindowVisible(window_->hwnd()));
  // Neither can the caption's double-click nor a command maximise it.
  ::SendMessageW(window_->hwnd(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_FALSE(::IsZoomed(window_->hwnd()));
}

TEST_F(WindowsWindowTest, SizesAreThoseOfTheFrameAndTheClientAreaAndSetSizeSetsTheClient) {
  auto outer = window_->outer_size();
  auto inner = window_->inner_size();
  ASSERT_TRUE(outer.ok() && inner.ok());
  EXPECT_GE(outer->width, inner->width);
  EXPECT_GT(outer->height, inner->height) << "the caption is part of the frame";
  ASSERT_TRUE(window_->set_size({inner->width, inner->height - 30}).ok());
  auto after = window_->inner_size();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, (Size{inner->width, inner->height - 30}));
  EXPECT_FALSE(window_->set_size({0, 10}).ok());
}

TEST_F(WindowsWindowTest, AHiddenAndMinimisedWindowComesBackVisibleAndRestored) {
  window_->show_at_start(main_settings());
  ::ShowWindow(window_->hwnd(), SW_MINIMIZE);
  ASSERT_TRUE(window_->hide().ok());
  pump();
  EXPECT_FALSE(::IsWindowVisible(window_->hwnd()));
  (void)window_->show();
  (void)window_->unminimize();
  (void)window_->set_focus();
  pump();
  EXPECT_TRUE(::IsWindowVisible(window_->hwnd()));
  EXPECT_FALSE(::IsIconic(window_->hwnd()));
  // Without its web view the window cannot load or run anything, and says so.
  EXPECT_FALSE(window_->load("http://mirvel.localhost/index.html").ok());
  EXPECT_FALSE(window_->run_script("1").ok());
}

}  // namespace
}  // namespace mirvel::shell
