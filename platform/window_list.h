#pragma once
// The top-level windows of the person's desktop (Windows: EnumWindows with IsWindowVisible,
// GetWindow(GW_OWNER), GetWindowTextW and GetWindowThreadProcessId). Here they are the windows
// the window manager lists on the X display that DISPLAY named at the program's entry. Safe from any thread: calls share
// one kept connection under a lock, and X errors come back as values, never through a
// process-wide handler.

#include <cstdint>
#include <string>
#include <vector>

namespace mirvel::platform {

struct TopLevelWindow {
  std::uint32_t pid = 0;   // 0 when the window names no process
  std::string title;       // valid UTF-8, invalid bytes replaced by U+FFFD; "" when it has none
  bool visible = true;     // a listed window is shown (minimised ones too)
  bool owned = false;      // a transient window belongs to another one
  bool operator==(const TopLevelWindow&) const = default;
};

}  // namespace mirvel::platform
