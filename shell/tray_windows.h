#pragma once
// The tray icon on Windows: Shell_NotifyIconW (version 4) with a hidden window of its own for
// the icon's messages, so it works while window "main" is hidden. The pointer events are
// reported as the shell's tray events, and the keyboard's selection of the icon (Enter or Space)
// as a left click; releasing the right button (or the keyboard's menu key) opens the menu with
// TrackPopupMenu at the place the notification area names: the pointer, or the icon when the
// keyboard asked. When Explorer starts again it broadcasts "TaskbarCreated", and the icon is
// added anew.
//
// A test drives it as the notification area would, by messages to the window of class
// kTrayWindowClass: kTrayCallbackMessage with the notification in the low word of lParam and
// the anchor's x and y in wParam, or WM_COMMAND with a menu item's command (its place in the
// menu + 1).
//
// Threads: the UI thread only.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace mirvel::shell {

inline constexpr const wchar_t* kTrayWindowClass = L"Mirvel.Tray";
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;

// What a notification-area message (version 4: the pointer message in the low word) reports;
// nullopt for one that is no pointer event of the icon (the menu key, a balloon's messages).
std::optional<TrayEvent> tray_event_of(UINT message);

// Version 4's anchor of a notification (wParam), in screen coordinates: two signed 16-bit halves.
POINT tray_anchor(WPARAM wp);

class WindowsTray {
public:
  // The hidden window; fails when the window system refuses (no display).
  static Result<std::unique_ptr<WindowsTray>> create();
  ~WindowsTray();

  // Adds the icon; its events go to `on_icon`, menu choices by item id to `on_menu`.
  Status build(const TrayIconSettings& settings, std::function<void(const TrayEvent&)> on_icon,
               std::function<void(const std::string&)> on_menu);
  // Removes the icon (at exit); nothing when there is none.
  void remove();
  bool built() const { return icon_ != nullptr; }
  // The hidden window, which also carries the shell's posted work.
  HWND hwnd() const { return hwnd_; }
  // Called for messages the tray does not handle itself (the shell's posted work).
  void set_other_messages(std::function<bool(UINT, WPARAM, LPARAM)> handler) { other_ = std::move(handler); }

private:
  WindowsTray() = default;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  bool add();
  // The menu at `at`, in screen coordinates.
  void show_menu(POINT at);

  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;
  std::wstring tooltip_;
  std::vector<std::string> item_ids_;
  bool menu_on_left_click_ = false;
  std::function<void(const TrayEvent&)> on_icon_;
  std::function<void(const std::string&)> on_menu_;
  std::function<bool(UINT, WPARAM, LPARAM)> other_;
};

}  // namespace mirvel::shell
