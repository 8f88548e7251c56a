// Window "main" on Windows as the compiled-in settings make it, on a display of its own (the
// tests that show windows run only with MIRVEL_TEST_DISPLAY_TESTS; see
// shell/tests/windows/with_test_display.sh).

#include "shell/window_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "shell/window_placement.h"

namespace mirvel::shell {
namespace {

// The size here is the one the tests below expect: 736 logical pixels each way for the client
// area, scaled by the monitor's dpi. A change here has to be made in those numbers too.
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

// Gives each test a fresh window, built from main_settings() but not shown by the fixture; the
// tests that need it on the screen call show_at_start() themselves.
class WindowsWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so no test sees an empty window_.
    if (std::getenv("MIRVEL_TEST_DISPLAY_TESTS") == nullptr) GTEST_SKIP() << "needs a display";
    // The close handler only counts, which lets a test tell a request handed on once from one lost
    // or reported twice.
    auto made = WindowsWindow::create(main_settings(), [this](WindowsWindow&) { ++closes_; });
    ASSERT_TRUE(made.ok()) << made.error().joined();
    window_ = std::move(made).value();
  }
  // Handles what is queued for this thread's windows and returns as soon as nothing is left;
  // GetMessageW would wait for the next message instead.
  void pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // Squares the frame as the program's set-up step does.
  void square() {
    auto outer = window_->outer_size();
    auto inner = window_->inner_size();
    // A failed ASSERT leaves only this helper, not the test that called it, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(outer.ok() && inner.ok());
    // The client's height becomes the frame's width less the caption and borders above and below.
    // With margins of 16 and 39, a 736 × 736 client has a 752 × 775 frame; a height of 752 - 39 =
    // 713 makes the frame 752 × 752.
    ASSERT_TRUE(window_->set_size({inner->width, outer->width - (outer->height - inner->height)}).ok());
  }
  static RECT frame_of(HWND h) {
    RECT r{};
    ::GetWindowRect(h, &r);
    return r;
  }
  static RECT work_of(HWND h) {
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in first.
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &monitor);
    return monitor.rcWork;
  }
  std::unique_ptr<WindowsWindow> window_;
  int closes_ = 0;
};

// The work area of the primary monitor, as a taskbar sets it, put back at the end.
class WorkArea {
public:
  // The work area is a setting of the whole desktop, not of this program. Saving it here and
  // restoring it in the destructor puts it back even when an ASSERT or a skip leaves the test
  // early.
  WorkArea() { ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &saved_, 0); }
  ~WorkArea() { ::SystemParametersInfoW(SPI_SETWORKAREA, 0, &saved_, SPIF_SENDCHANGE); }
  bool set(RECT r) { return ::SystemParametersInfoW(SPI_SETWORKAREA, 0, &r, SPIF_SENDCHANGE) != FALSE; }

private:
  RECT saved_{};
};

TEST_F(WindowsWindowTest, OpensWithTheSettingsClientAreaCentredAndWithoutResizing) {
  HWND h = window_->hwnd();
  UINT dpi = ::GetDpiForWindow(h);
  RECT client{};
  ::GetClientRect(h, &client);
  // A client rectangle starts at 0, 0, so its right and bottom are the width and height.
  EXPECT_EQ(client.right, physical_pixels(736, dpi));
  EXPECT_EQ(client.bottom, physical_pixels(736, dpi));

  LONG_PTR style = ::GetWindowLongPtrW(h, GWL_STYLE);
  EXPECT_FALSE(style & WS_THICKFRAME) << "the frame must not be dragged to another size";
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  // WS_CAPTION is made of two bits, one of them WS_BORDER; a plain test for non-zero would pass
  // for a window with a border and no caption.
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
  // Compares twice the centres, which avoids halving. An odd remainder cannot be split evenly: a
  // frame 761 wide in 1920 may lie from 579 to 1340, a sum of 1919 against 1920, hence the
  // tolerance of 1.
  EXPECT_LE(std::abs((frame.left + frame.right) - (work.left + work.right)), 1);
  // A frame higher than the work area is held at its top instead of being centred, so the vertical
  // check applies only where it fits.
  if (frame.bottom - frame.top <= work.bottom - work.top) {
    EXPECT_LE(std::abs((frame.top + frame.bottom) - (work.top + work.bottom)), 1);
  }
}

TEST_F(WindowsWindowTest, AtAScaleTheMonitorHasNoRoomForTheSquaredWindowShrinksToFitAndBackAgain) {
  HWND h = window_->hwnd();
  ASSERT_NO_FATAL_FAILURE(square());
  const RECT at96 = frame_of(h);
  // The size of the squared frame before any change of scale; both suggested rectangles below are
  // built from it.
  const LONG width = at96.right - at96.left, height = at96.bottom - at96.top;
  // Moved to a monitor at 200 %, Windows suggests twice the frame: more than this screen holds.
  RECT suggested{at96.left, at96.top, at96.left + 2 * width, at96.top + 2 * height};
  ::SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  RECT frame = frame_of(h);
  const RECT work = work_of(h);
  // The frame is square, so the shorter side of the work area limits both its width and its
  // height.
  const LONG room = std::min(work.right - work.left, work.bottom - work.top);
  // On a larger screen nothing would have to shrink and the checks below would mean nothing, so
  // the test stops here.
  ASSERT_LT(room, 2 * width) << "this test needs a screen smaller than the window at 200 %";
  EXPECT_EQ(frame.right - frame.left, room) << "the squared frame takes the work area's smaller side";
  EXPECT_EQ(frame.bottom - frame.top, room) << "the frame stays square";
  EXPECT_EQ(frame.left, at96.left) << "at the corner Windows suggested";
  RECT client{};
  ::GetClientRect(h, &client);
  EXPECT_LT(client.right, physical_pixels(736, 192));

  // Back on a monitor at 100 %, with room: the settings' size, square again.
  suggested = {frame.left, frame.top, frame.left + width, frame.top + height};
  ::SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
  ::GetClientRect(h, &client);
  EXPECT_EQ(client.right, 736);
  frame = frame_of(h);
  EXPECT_EQ(frame.right - frame.left, frame.bottom - frame.top);
}

TEST_F(WindowsWindowTest, AWorkAreaWithoutRoomShrinksTheWindowAsItOpensAndWhenTheTaskbarGrows) {
  // Declared before the second window, and therefore destroyed after it: the desktop's work area
  // is put back once that window is gone.
  WorkArea area;
  RECT whole{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &whole, 0));
  // A laptop's screen, its taskbar 40 pixels high: 1366 × 728 left.
  ASSERT_TRUE(area.set({whole.left, whole.top, whole.left + 1366, whole.top + 728}));
  // Wine's monitors keep the work area of the X server's screen whatever a program sets.
  if (work_of(window_->hwnd()).bottom - work_of(window_->hwnd()).top != 728) {
    GTEST_SKIP() << "the system's monitors do not take the work area set (wine)";
  }
  // No close request is sent to this window, so it gets no handler.
  auto made = WindowsWindow::create(main_settings(), nullptr);
  ASSERT_TRUE(made.ok()) << made.error().joined();
  std::unique_ptr<WindowsWindow> laptop = std::move(made).value();
  HWND h = laptop->hwnd();
  RECT client{}, frame = frame_of(h);
  ::GetClientRect(h, &client);
  // The left and right borders together, measured rather than assumed since they vary with the
  // system. If they come to 16, the client expected below is 728 - 16 = 712 wide.
  const LONG margin = (frame.right - frame.left) - client.right;
  EXPECT_EQ(client.right, 728 - margin) << "the squared frame is as high as the work area";
  EXPECT_EQ(client.bottom, client.right) << "the client opens square";
  // The client is still square here, so the frame is higher than the work area by the caption's
  // share: with margins of 16 and 39, 712 + 39 = 751 against 728. The excess has to hang over the
  // bottom, not the top.
  EXPECT_GE(frame.top, whole.top) << "the caption is on the screen";

  // The other window, squared at the settings' size, shrinks when the taskbar grows, and
  // takes that size again when it shrinks back.
  ASSERT_NO_FATAL_FAILURE(square());
  const LONG squared = frame_of(window_->hwnd()).right - frame_of(window_->hwnd()).left;
  ASSERT_TRUE(area.set({whole.left, whole.top, whole.left + 1366, whole.top + 600}));
  ::SendMessageW(window_->hwnd(), WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
  // SendMessageW returns only after the window has handled the message, so the frame read here is
  // already the refitted one, without a pump().
  frame = frame_of(window_->hwnd());
  EXPECT_EQ(frame.right - frame.left, 600);
  EXPECT_EQ(frame.bottom - frame.top, 600);
  ASSERT_TRUE(area.set(whole));
  ::SendMessageW(window_->hwnd(), WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
  frame = frame_of(window_->hwnd());
  EXPECT_EQ(frame.right - frame.left, squared);
  EXPECT_EQ(frame.bottom - frame.top, squared);
}

TEST_F(WindowsWindowTest, ACloseRequestIsHandedOnAndTheWindowStays) {
  window_->show_at_start(main_settings());
  ::SendMessageW(window_->hwnd(), WM_CLOSE, 0, 0);
  ::SendMessageW(window_->hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
  // Handles whatever the two requests left in the queue before counting, so a second report of the
  // same close would show up too.
  pump();
  EXPECT_EQ(closes_, 2);
  // The default handling of WM_CLOSE destroys the window; that it still exists shows the request
  // went to the handler instead.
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
  // Takes 30 pixels off the client's height alone, so a set_size() that took its argument for the
  // frame's size would give a smaller client than asked for and fail the exact comparison.
  ASSERT_TRUE(window_->set_size({inner->width, inner->height - 30}).ok());
  auto after = window_->inner_size();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, (Size{inner->width, inner->height - 30}));
  // A size without any width is refused with an error.
  EXPECT_FALSE(window_->set_size({0, 10}).ok());
}

TEST_F(WindowsWindowTest, AHiddenAndMinimisedWindowComesBackVisibleAndRestored) {
  window_->show_at_start(main_settings());
  ::ShowWindow(window_->hwnd(), SW_MINIMIZE);
  // Hidden while minimised, the window has two states to undo: show() has to make it visible and
  // unminimize() has to restore it.
  ASSERT_TRUE(window_->hide().ok());
  pump();
  EXPECT_FALSE(::IsWindowVisible(window_->hwnd()));
  (void)window_->show();
  (void)window_->unminimize();
  (void)window_->set_focus();
  pump();
  EXPECT_TRUE(::IsWindowVisible(window_->hwnd()));
  // Checked apart from visibility, because Windows counts a minimised window as visible too.
  EXPECT_FALSE(::IsIconic(window_->hwnd()));
  // Without its web view the window cannot load or run anything, and says so.
  EXPECT_FALSE(window_->load("http://mirvel.localhost/index.html").ok());
  EXPECT_FALSE(window_->run_script("1").ok());
}

}  // namespace
}  // namespace mirvel::shell
