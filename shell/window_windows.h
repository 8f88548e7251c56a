#pragma once
// Window "main" on Windows: a framed top-level window of the compiled-in settings (its client
// area the logical size at the monitor's scale, or smaller where the monitor's work area has no
// room for its squared frame, centred, not resizable, not maximisable, a dark frame, the page's
// background colour until the page paints) holding one web view. Moved to a monitor of another
// scale or work area, or when the work area changes, it takes the size that monitor gives. A close
// request (close button, Alt+F4, the taskbar) is refused and handed to `closing`.
//
// Threads: the UI thread only.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "shell/shell.h"
#include "shell/window_placement.h"

namespace mirvel::shell {

class WebViewHost;

// The main window's class name; a test finds the window by it.
inline constexpr const wchar_t* kMainWindowClass = L"Mirvel.Main";

class WindowsWindow final : public Window {
public:
  // Creates the window hidden, sized and placed; fails when the window system refuses.
  static Result<std::unique_ptr<WindowsWindow>> create(const WindowSettings& settings,
                                                       std::function<void(WindowsWindow&)> closing);
  ~WindowsWindow() override;

  const std::string& label() const override { return label_; }
  Result<Size> outer_size() const override;
  Result<Size> inner_size() const override;
  Status set_size(Size inner) override;
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Status hide() override;
  Status load(std::string_view url) override;
  Status run_script(std::string_view script) override;

  HWND hwnd() const { return hwnd_; }
  // The web view it shows; the window keeps it and fits it to its client area.
  void attach(std::unique_ptr<WebViewHost> view);
  WebViewHost* view() const { return view_.get(); }
  // Shows it as the settings say: visible, and focused when asked.
  void show_at_start(const WindowSettings& settings);

private:
  WindowsWindow(std::string label, std::function<void(WindowsWindow&)> closing);
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // The frame's borders and caption at `dpi`.
  FrameMargins margins_at(UINT dpi) const;
  // Sizes the window for the monitor `frame` is on at `dpi`, keeping its shape; SWP_NOMOVE in
  // `flags` keeps it where it is, otherwise it goes to frame's corner.
  void fit_to_monitor(UINT dpi, const RECT& frame, UINT flags);
  void fit_where_it_is();

  std::string label_;
  std::function<void(WindowsWindow&)> closing_;
  HWND hwnd_ = nullptr;
  HBRUSH background_ = nullptr;
  DWORD style_ = 0, ex_style_ = 0;
  double logical_width_ = 0, logical_height_ = 0;  // the settings' client area
  std::unique_ptr<WebViewHost> view_;
};

}  // namespace mirvel::shell
