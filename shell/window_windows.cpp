#include "shell/window_windows.h"

#include <dwmapi.h>

#include <cstdlib>

#include "platform/os_error.h"
#include "platform/wide_text_windows.h"
#include "shell/webview_windows.h"
#include "shell/window_placement.h"

namespace mirvel::shell {

namespace {

// mingw's dwmapi.h lacks it; Windows 10 20H1 and later know it by this number, the releases
// from 1809 on by the one before.
constexpr DWORD kUseImmersiveDarkMode = 20;
constexpr DWORD kUseImmersiveDarkModeBefore20H1 = 19;

Status last_error(const std::string& what) {
  DWORD code = ::GetLastError();
  // Without a display the window system refuses and sets no code.
  if (code == 0) return Error(what + ": the window system refused (no display?)");
  return platform::os_error(int(code)).context(what);
}

bool work_area(HMONITOR monitor, PixelRect& work) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!monitor || !::GetMonitorInfoW(monitor, &info)) return false;
  const RECT& r = info.rcWork;
  work = {int32_t(r.left), int32_t(r.top), int32_t(r.right), int32_t(r.bottom)};
  return true;
}

}  // namespace

FrameMargins WindowsWindow::margins_at(UINT dpi) const {
  RECT frame{0, 0, 0, 0};
  ::AdjustWindowRectExForDpi(&frame, style_, FALSE, ex_style_, dpi);
  return {int32_t(frame.right - frame.left), int32_t(frame.bottom - frame.top)};
}

void WindowsWindow::fit_to_monitor(UINT dpi, const RECT& frame, UINT flags) {
  PixelRect work;
  if (!work_area(::MonitorFromRect(&frame, MONITOR_DEFAULTTONEAREST), work)) return;
  const FrameMargins margins = margins_at(dpi);
  // A frame nearer square than the opening shape (a square client) is kept square.
  const int32_t shape = std::abs(int32_t((frame.bottom - frame.top) - (frame.right - frame.left)));
  const bool square_frame = 2 * shape < std::abs(margins.height - margins.width);
  PixelSize client = fitted_client({physical_pixels(logical_width_, dpi), physical_pixels(logical_height_, dpi)},
                                   margins, work, square_frame);
  const int width = client.width + margins.width, height = client.height + margins.height;
  if ((flags & SWP_NOMOVE) && width == frame.right - frame.left && height == frame.bottom - frame.top) return;
  ::SetWindowPos(hwnd_, nullptr, frame.left, frame.top, width, height, flags | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WindowsWindow::fit_where_it_is() {
  RECT frame{};
  if (::GetWindowRect(hwnd_, &frame) && !::IsIconic(hwnd_)) fit_to_monitor(::GetDpiForWindow(hwnd_), frame, SWP_NOMOVE);
}

Result<std::unique_ptr<WindowsWindow>> WindowsWindow::create(const WindowSettings& s,
                                                             std::function<void(WindowsWindow&)> closing) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  std::unique_ptr<WindowsWindow> w(new WindowsWindow(s.label, std::move(closing)));
  w->logical_width_ = s.width;
  w->logical_height_ = s.height;
  w->background_ = ::CreateSolidBrush(RGB(s.background.red, s.background.green, s.background.blue));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = kMainWindowClass;
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // The program file's icon group (resource 1); Windows picks the picture for each size.
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hIconSm = wc.hIcon;
  wc.hbrBackground = w->background_;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error(last_error("the window class cannot be registered").error());
  }

  w->style_ = WS_OVERLAPPED | WS_CLIPCHILDREN;
  if (s.decorations) w->style_ |= WS_CAPTION | WS_SYSMENU;
  if (s.resizable) w->style_ |= WS_THICKFRAME;
  if (s.maximisable) w->style_ |= WS_MAXIMIZEBOX;
  if (s.minimisable) w->style_ |= WS_MINIMIZEBOX;
  w->ex_style_ = s.taskbar ? WS_EX_APPWINDOW : WS_EX_TOOLWINDOW;
  HWND hwnd = ::CreateWindowExW(w->ex_style_, kMainWindowClass, platform::wide_text(s.title).c_str(), w->style_,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance,
                                w.get());
  if (!hwnd) return Error(last_error("window \"" + s.label + "\" cannot be created").error());

  if (s.dark_theme) {
    BOOL on = TRUE;
    if (FAILED(::DwmSetWindowAttribute(hwnd, kUseImmersiveDarkMode, &on, sizeof on))) {
      ::DwmSetWindowAttribute(hwnd, kUseImmersiveDarkModeBefore20H1, &on, sizeof on);
    }
  }
  if (!s.closable) ::EnableMenuItem(::GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);

  // The client area is the settings' logical size at the scale of the monitor it opens on, or
  // smaller where that monitor has no room for it.
  UINT dpi = ::GetDpiForWindow(hwnd);
  const FrameMargins margins = w->margins_at(dpi);
  PixelSize client{physical_pixels(s.width, dpi), physical_pixels(s.height, dpi)};
  RECT place{};
  ::GetWindowRect(hwnd, &place);
  PixelRect work;
  if (work_area(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), work)) {
    client = fitted_client(client, margins, work, false);
    if (s.centred) {
      PixelRect c = centred_in(work, client.width + margins.width, client.height + margins.height);
      place = {c.left, c.top, c.right, c.bottom};
    }
  }
  ::SetWindowPos(hwnd, nullptr, place.left, place.top, client.width + margins.width, client.height + margins.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  return w;
}

WindowsWindow::WindowsWindow(std::string label, std::function<void(WindowsWindow&)> closing)
    : label_(std::move(label)), closing_(std::move(closing)) {}

void WindowsWindow::attach(std::unique_ptr<WebViewHost> view) { view_ = std::move(view); }

WindowsWindow::~WindowsWindow() {
  view_.reset();
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
  if (background_) ::DeleteObject(background_);
}

void WindowsWindow::show_at_start(const WindowSettings& s) {
  if (!s.visible) return;
  ::ShowWindow(hwnd_, s.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
  ::UpdateWindow(hwnd_);
  if (s.focused) (void)set_focus();
}

LRESULT CALLBACK WindowsWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<WindowsWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WindowsWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CLOSE:
      // Never closed by a request: the page decides whether to hide it.
      if (self->closing_) self->closing_(*self);
      return 0;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_MAXIMIZE && !(self->style_ & WS_MAXIMIZEBOX)) return 0;
      break;
    case WM_SIZE:
      // A minimised window's client area is empty; the web view keeps its size for the restore.
      if (self->view_ && wp != SIZE_MINIMIZED) self->view_->fit();
      return 0;
    case WM_MOVE:
      if (self->view_) self->view_->moved();
      return 0;
    case WM_SETFOCUS:
      if (self->view_) self->view_->focus();
      return 0;
    case WM_DPICHANGED:
      // Where Windows suggests, at the size the new monitor's scale and work area give: the
      // size it suggests keeps the logical size, which that monitor may have no room for.
      self->fit_to_monitor(HIWORD(wp), *reinterpret_cast<const RECT*>(lp), 0);
      return 0;
    case WM_EXITSIZEMOVE:
      // Dragged onto another monitor of the same scale, whose work area may be smaller or larger.
      self->fit_where_it_is();
      return 0;
    case WM_DISPLAYCHANGE:
      self->fit_where_it_is();
      break;
    case WM_SETTINGCHANGE:
      // The taskbar moved, grew or shrank.
      if (wp == SPI_SETWORKAREA) self->fit_where_it_is();
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

Result<Size> WindowsWindow::outer_size() const {
  RECT r{};
  if (!::GetWindowRect(hwnd_, &r)) return Error(last_error("the frame's size cannot be read").error());
  return Size{uint32_t(r.right - r.left), uint32_t(r.bottom - r.top)};
}

Result<Size> WindowsWindow::inner_size() const {
  RECT r{};
  if (!::GetClientRect(hwnd_, &r)) return Error(last_error("the client area's size cannot be read").error());
  return Size{uint32_t(r.right - r.left), uint32_t(r.bottom - r.top)};
}

Status WindowsWindow::set_size(Size inner) {
  if (inner.width == 0 || inner.height == 0 || inner.width > 0x7fff || inner.height > 0x7fff) {
    return Error("size out of range");
  }
  RECT frame{0, 0, LONG(inner.width), LONG(inner.height)};
  ::AdjustWindowRectExForDpi(&frame, style_, FALSE, ex_style_, ::GetDpiForWindow(hwnd_));
  if (!::SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return last_error("the window's size cannot be set");
  }
  return ok_status();
}

Status WindowsWindow::show() {
  ::ShowWindow(hwnd_, SW_SHOW);
  return ok_status();
}

Status WindowsWindow::unminimize() {
  if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  return ok_status();
}

Status WindowsWindow::set_focus() {
  // Windows may refuse the foreground to a program the person is not using; the taskbar button
  // then flashes instead.
  if (!::SetForegroundWindow(hwnd_)) return Error("the window was not brought to the front");
  ::SetFocus(hwnd_);
  return ok_status();
}

Status WindowsWindow::hide() {
  ::ShowWindow(hwnd_, SW_HIDE);
  return ok_status();
}

Status WindowsWindow::load(std::string_view url) {
  if (!view_) return Error("the window has no web view");
  return view_->load(url);
}

Status WindowsWindow::run_script(std::string_view script) {
  if (!view_) return Error("the window has no web view");
  return view_->run_script(script);
}

}  // namespace mirvel::shell
