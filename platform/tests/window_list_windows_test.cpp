// The Windows backend's top-level windows: EnumWindows with each window's process, title, whether
// it is shown and whether another window owns it, top of the stacking order first.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/backend_windows.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

// A top-level window of this process, destroyed with the object.
class TestWindow {
public:
  TestWindow(const wchar_t* title, HWND owner, bool shown) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MirvelWindowListTest";
    ::RegisterClassW(&wc);  // fails harmlessly once registered
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, owner, nullptr,
                              wc.hInstance, nullptr);
    if (hwnd_ && shown) ::ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
  }
  ~TestWindow() {
    if (hwnd_) ::DestroyWindow(hwnd_);
  }
  HWND get() const { return hwnd_; }

private:
  HWND hwnd_ = nullptr;
};

std::vector<TopLevelWindow> ours() {
  auto all = windows_backend::make_processes()->top_level_windows();
  std::vector<TopLevelWindow> mine;
  std::copy_if(all.begin(), all.end(), std::back_inserter(mine),
               [](const TopLevelWindow& w) { return w.pid == ::GetCurrentProcessId(); });
  return mine;
}

// Wine makes windows only with a display (DISPLAY naming an X server), which the test run has
// not; the system may add hidden windows of its own to the process.
TEST(WindowsWindowListTest, ListsThisProcesssWindowsWithTitleVisibilityAndOwner) {
  if (testing::runs_under_wine() && ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) {
    GTEST_SKIP() << "wine makes no windows without a display";
  }
  EXPECT_TRUE(ours().empty()) << "no window yet";
  TestWindow inbox(L"Inbox — Почта", nullptr, true);
  if (!inbox.get()) GTEST_SKIP() << "no desktop to make windows on (error " << ::GetLastError() << ")";
  TestWindow dialog(L"Save as", inbox.get(), true);
  TestWindow hidden(L"", nullptr, false);
  const uint32_t me = ::GetCurrentProcessId();
  auto listed = ours();
  auto has = [&](const TopLevelWindow& w) { return std::find(listed.begin(), listed.end(), w) != listed.end(); };
  EXPECT_TRUE(has({me, "Inbox — Почта", true, false}));
  EXPECT_TRUE(has({me, "Save as", true, true}));
  EXPECT_TRUE(has({me, "", false, false}));
  // An owned window stays above its owner.
  auto at = [&](const std::string& title) {
    return std::find_if(listed.begin(), listed.end(), [&](const TopLevelWindow& w) { return w.title == title; });
  };
  EXPECT_LT(at("Save as"), at("Inbox — Почта"));
}

}  // namespace
}  // namespace mirvel::platform
