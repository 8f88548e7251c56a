/*
 * Puts an icon in the notification area and turns the messages its hidden window receives into
 * tray events and menu choices. create() makes the window, whose user data points back to the
 * object; build() makes the menu and icon and adds them; from then on proc() receives everything
 * and calls the callbacks or show_menu(). A non-null icon_ is the shared sign that the icon is in
 * place: it gates build(), remove(), the icon's messages and the adding anew.
 */
#include "shell/tray_windows.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cstring>

#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace mirvel::shell {

namespace {

// Together with the window handle this names the icon to the shell, so add() and remove() must use
// the same one.
constexpr UINT kIconId = 1;

// The icon from the context's pixels (red, green, blue, alpha; rows top down): a top-down
// 32-bit DIB is blue, green, red, alpha.
HICON icon_from_rgba(const Icon& image) {
  // The copy loop below is bounded by the size of the source, so this check is also what keeps it
  // inside the bitmap.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = LONG(image.width);
  // A negative height makes the rows run top down, as in the source; a positive one would turn the
  // picture upside down.
  h.bV5Height = -LONG(image.height);
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  // Rows of 32-bit pixels have no padding, so one flat loop covers the picture. Source bytes 124,
  // 92, 255, 255 are stored as 255, 92, 124, 255.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // CreateIconIndirect wants a mask bitmap even when the colour bitmap has alpha.
  HBITMAP mask = ::CreateBitmap(int(image.width), int(image.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  // The icon gets its own copies of both bitmaps, so they are deleted here whether or not the call
  // succeeds. The caller owns the icon.
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  if (mask) ::DeleteObject(mask);
  return icon;
}

}  // namespace

// The halves are sign-extended because a screen left of or above the main one has negative
// coordinates: 0x0014FF9C gives x = -100, y = 20. LOWORD would give 65436 for that x.
POINT tray_anchor(WPARAM wp) { return POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)}; }

// Moves, enters and leaves have no button, so Left and Up only fill the fields there; look at the
// kind first. NIN_SELECT falls to the default, so a mouse click is reported once, by its button
// messages.
std::optional<TrayEvent> tray_event_of(UINT message) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::State;
  switch (message) {
    case WM_LBUTTONDOWN: return TrayEvent{K::Click, B::Left, S::Down};
    case WM_LBUTTONUP: return TrayEvent{K::Click, B::Left, S::Up};
    case WM_RBUTTONDOWN: return TrayEvent{K::Click, B::Right, S::Down};
    case WM_RBUTTONUP: return TrayEvent{K::Click, B::Right, S::Up};
    case WM_MBUTTONDOWN: return TrayEvent{K::Click, B::Middle, S::Down};
    case WM_MBUTTONUP: return TrayEvent{K::Click, B::Middle, S::Up};
    case WM_LBUTTONDBLCLK: return TrayEvent{K::DoubleClick, B::Left, S::Up};
    case WM_RBUTTONDBLCLK: return TrayEvent{K::DoubleClick, B::Right, S::Up};
    case WM_MBUTTONDBLCLK: return TrayEvent{K::DoubleClick, B::Middle, S::Up};
    case WM_MOUSEMOVE: return TrayEvent{K::Move, B::Left, S::Up};
    case NIN_POPUPOPEN: return TrayEvent{K::Enter, B::Left, S::Up};
    case NIN_POPUPCLOSE: return TrayEvent{K::Leave, B::Left, S::Up};
    default: return std::nullopt;
  }
}

Result<std::unique_ptr<WindowsTray>> WindowsTray::create() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = kTrayWindowClass;
  // The class may remain from an earlier tray in this process, and it is then used as it is.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return platform::last_os_error().context("the tray's window class cannot be registered");
  }
  // The constructor is private, out of reach of make_unique. The object must be on the heap before
  // the window is made, since the window keeps its address.
  std::unique_ptr<WindowsTray> tray(new WindowsTray());
  tray->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window that is never shown, not a message-only one: only top-level windows
  // hear Explorer's TaskbarCreated broadcast.
  HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Mirvel", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, tray.get());
  if (!hwnd) {
    DWORD code = ::GetLastError();
    if (code == 0) return Error("the window system refused to create a window (no display?)");
    return platform::os_error(int(code)).context("the tray's window cannot be created");
  }
  // hwnd_ is already set: proc() stored it while CreateWindowExW was running.
  return tray;
}

WindowsTray::~WindowsTray() {
  // Comes before the window is destroyed, because the shell knows the icon by that window.
  remove();
  if (menu_) ::DestroyMenu(menu_);
  // The pointer is cleared first, so the messages DestroyWindow sends go to the default procedure
  // and not to an object being destroyed.
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
}

Status WindowsTray::build(const TrayIconSettings& settings, std::function<void(const TrayEvent&)> on_icon,
                          std::function<void(const std::string&)> on_menu) {
  if (icon_) return Error("the tray icon exists already");
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return platform::last_os_error().context("the tray menu cannot be created");
  // Menu, ids and icon are collected in locals, so a failure up to the icon leaves the members
  // untouched.
  std::vector<std::string> ids;
  for (const MenuItem& item : settings.menu) {
    ids.push_back(item.id);
    UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    // The id is pushed first, so the size is the item's place + 1: the first item gets command 1.
    // Zero must stay free, as TrackPopupMenu returns it when nothing is chosen.
    if (!::AppendMenuW(menu, flags, ids.size(), platform::wide_text(item.caption).c_str())) {
      Error e = platform::last_os_error().context("menu item \"" + item.id + "\" cannot be created");
      ::DestroyMenu(menu);
      return e;
    }
  }
  HICON icon = icon_from_rgba(settings.image);
  if (!icon) {
    ::DestroyMenu(menu);
    return Error("the tray icon's picture cannot be made");
  }
  // add() reads the icon and the tooltip from the members, so they are filled in before it is
  // called.
  menu_ = menu;
  icon_ = icon;
  item_ids_ = std::move(ids);
  tooltip_ = platform::wide_text(settings.tooltip);
  menu_on_left_click_ = settings.menu_on_left_click;
  on_icon_ = std::move(on_icon);
  on_menu_ = std::move(on_menu);
  if (!add()) {
    Error e = Error("the notification area refused the tray icon");
    // Resets icon_, so built() is false again and a later build() is allowed.
    remove();
    ::DestroyMenu(menu_);
    menu_ = nullptr;
    return e;
  }
  return ok_status();
}

// Works from the members alone, so proc() can call it again after Explorer restarts.
bool WindowsTray::add() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_;
  data.uID = kIconId;
  // Version 4 hides the standard tooltip unless NIF_SHOWTIP asks for it.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon_;
  // Copies one character less than the field holds; the zeroed structure supplies the terminator,
  // and a longer tooltip is cut.
  wcsncpy(data.szTip, tooltip_.c_str(), sizeof data.szTip / sizeof data.szTip[0] - 1);
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) return false;
  // The version is set on an icon that exists, so this follows the add, and is needed after each
  // one. proc() reads wParam and lParam in version 4's layout.
  data.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

void WindowsTray::remove() {
  // With icon_ null a second call does nothing, and proc() drops icon messages that were still
  // queued.
  if (!icon_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_;
  data.uID = kIconId;
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  ::DestroyIcon(icon_);
  icon_ = nullptr;
}

void WindowsTray::show_menu(POINT at) {
  if (!menu_) return;
  // Without the foreground the menu would not close when the person clicks elsewhere.
  ::SetForegroundWindow(hwnd_);
  // The menu opens on the side the person's settings say menus drop to.
  UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // Returns only when the menu has closed. TPM_RETURNCMD gives the choice as the result and
  // TPM_NONOTIFY holds back WM_COMMAND, so a choice isn't reported twice.
  UINT chosen = UINT(::TrackPopupMenu(menu_, align | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0,
                                      hwnd_, nullptr));
  // Without a message after it, the next menu of this window could close at once.
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  // Zero means the menu was dismissed; command 2 is item_ids_[1].
  if (chosen >= 1 && chosen <= item_ids_.size() && on_menu_) on_menu_(item_ids_[chosen - 1]);
}

LRESULT CALLBACK WindowsTray::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The first chance to tie window and object together; messages without that tie go to the
  // default procedure below.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<WindowsTray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == kTrayCallbackMessage) {
    if (!self->icon_) return 0;
    // Version 4 carries the place to open at in wParam: the pointer for the mouse, the icon's
    // corner for the keyboard (the menu key, Shift+F10, Enter or Space on the focused icon).
    UINT event = LOWORD(lp);
    // A right click also sends WM_RBUTTONUP, which is only reported as an event further down; the
    // menu opens here alone.
    if (event == WM_CONTEXTMENU) {
      self->show_menu(tray_anchor(wp));
      return 0;
    }
    if (event == NIN_KEYSELECT) {
      // The keyboard's activation of the icon is the left click's.
      for (auto state : {TrayEvent::State::Down, TrayEvent::State::Up}) {
        if (self->on_icon_) self->on_icon_(TrayEvent{TrayEvent::Kind::Click, TrayEvent::Button::Left, state});
      }
      if (self->menu_on_left_click_) self->show_menu(tray_anchor(wp));
      return 0;
    }
    if (auto e = tray_event_of(event)) {
      // Reported before the menu opens, because show_menu() doesn't return until it closes.
      if (self->on_icon_) self->on_icon_(*e);
      if (self->menu_on_left_click_ && e->kind == TrayEvent::Kind::Click && e->button == TrayEvent::Button::Left &&
          e->state == TrayEvent::State::Up) {
        self->show_menu(tray_anchor(wp));
      }
    }
    return 0;
  }
  // A zero high word marks a command from a menu.
  if (msg == WM_COMMAND && HIWORD(wp) == 0) {
    UINT chosen = LOWORD(wp);
    if (chosen >= 1 && chosen <= self->item_ids_.size() && self->on_menu_) self->on_menu_(self->item_ids_[chosen - 1]);
    return 0;
  }
  // The zero check matters if the registration failed: WM_NULL, which show_menu() posts, is
  // message 0 and would match.
  if (self->taskbar_created_ != 0 && msg == self->taskbar_created_) {
    if (self->icon_) self->add();
    return 0;
  }
  // A true result means the handler dealt with the message, and the default procedure is skipped.
  if (self->other_ && self->other_(msg, wp, lp)) return 0;
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace mirvel::shell
