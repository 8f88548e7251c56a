/*
 * Lists the desktop's top-level windows: EnumWindows calls add_window for each one, and each call
 * appends an entry to the vector whose address it is given.
 */
#include <windows.h>

#include "platform/processes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

BOOL CALLBACK add_window(HWND hwnd, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<TopLevelWindow>*>(param);
  TopLevelWindow w;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  w.pid = pid;
  int length = ::GetWindowTextLengthW(hwnd);
  if (length > 0) {
    // One place more for the NUL, which the resize drops: a title of 5 characters gets a buffer of
    // 6 and is cut back to 5.
    std::wstring title(static_cast<size_t>(length) + 1, L'\0');
    int got = ::GetWindowTextW(hwnd, title.data(), length + 1);
    title.resize(got > 0 ? static_cast<size_t>(got) : 0);
    w.title = utf8_text(title);
  }
  w.visible = ::IsWindowVisible(hwnd) != FALSE;
  w.owned = ::GetWindow(hwnd, GW_OWNER) != nullptr;
  out->push_back(std::move(w));
  // FALSE here would end the enumeration.
  return TRUE;
}

}  // namespace

// EnumWindows walks the desktop's top-level windows from the top of the stacking order down.
std::vector<TopLevelWindow> top_level_windows() {
  std::vector<TopLevelWindow> out;
  if (!::EnumWindows(add_window, reinterpret_cast<LPARAM>(&out))) return {};
  return out;
}

}  // namespace mirvel::platform
