// The shell over Win32 and WebView2. Every window, tray and web view call happens on the UI
// thread (the one that built the shell and runs its message loop); other threads reach it
// through App::post, a queue that a message to the tray's hidden window drains.

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>


#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/page_facilities_windows.h"
#include "shell/shell_core.h"
#include "shell/tray_windows.h"
#include "shell/web_process_crashes.h"
#include "shell/webview2_loader_windows.h"
#include "shell/webview_windows.h"
#include "shell/window_windows.h"

namespace mirvel::shell {

namespace {

constexpr UINT kTaskMessage = WM_APP + 2;
constexpr UINT_PTR kHangTimer = 1;
constexpr UINT_PTR kBrowserTimer = 2;
// How long a page that stopped answering may stay so before the shell loads it again. The
// runtime reports a hang after some seconds of its own; one reload then, not a crash count.
constexpr UINT kHangLimitMs = 5000;
// How long the shell waits for the runtime to say that an ended browser let go of the user data
// folder before it makes the new environment all the same (once), and how long it waits with a
// runtime that cannot say.
constexpr UINT kBrowserReleaseLimitMs = 3000;
constexpr UINT kBrowserRetryMs = 1000;

std::filesystem::path local_app_data(const platform::ProcessEnvironment& environment) {
  if (std::string v = environment.value("LOCALAPPDATA"); !v.empty()) return platform::wide_text(v);
  wchar_t* folder = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder))) out = folder;
  ::CoTaskMemFree(folder);
  return out;
}

class WindowsShell final : public ShellCore {
public:
  WindowsShell(ShellConfig config, AppContext context, WebView2Loader loader, std::unique_ptr<WindowsTray> messages)
      : ShellCore(std::move(config), std::move(context)), loader_(loader), messages_(std::move(messages)) {}
  ~WindowsShell() override { end_core(); }

  Status prepare();
  int run() override;

  Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  Status build_tray(TrayIconSettings settings) override {
    if (tray_settings_) return Error("the tray icon exists already");
    tray_settings_ = std::move(settings);
    Status s = messages_->build(
        *tray_settings_,
        [this](const TrayEvent& e) {
          if (tray_settings_->on_icon) tray_settings_->on_icon(*this, e);
        },
        [this](const std::string& id) {
          if (tray_settings_->on_menu) tray_settings_->on_menu(*this, id);
        });
    if (!s) tray_settings_.reset();
    return s;
  }
  void exit(int status) override {
    if (post_task([this, status] {
          exit_status_ = status;
          ::PostQuitMessage(0);
        })) {
      return;
    }
    // The loop has ended or never ran: the same clean-up, here and now.
    messages_->remove();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  void post(std::function<void()> task) override { (void)post_task(std::move(task)); }

private:
  bool post_task(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.push_back(std::move(task));
    }
    return ::PostMessageW(messages_->hwnd(), kTaskMessage, 0, 0) != 0;
  }
  void run_tasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      now.swap(tasks_);
    }
    // Work that arrives while the shell ends would find its windows gone.
    for (auto& task : now) {
      if (!ending_) task();
    }
  }
  bool other_message(UINT msg, WPARAM wp) {
    if (msg == kTaskMessage) {
      run_tasks();
      return true;
    }
    if (msg == WM_TIMER && wp == kHangTimer) {
      ::KillTimer(messages_->hwnd(), kHangTimer);
      if (WindowsWindow* w = std::exchange(hang_window_, nullptr)) reload_after_hang(*w);
      return true;
    }
    if (msg == WM_TIMER && wp == kBrowserTimer) {
      ::KillTimer(messages_->hwnd(), kBrowserTimer);
      if (WindowsWindow* w = std::exchange(browser_window_, nullptr)) {
        log("окно " + w->label() + ": WebView2 не сообщил, что завершившийся браузер освободил папку данных, "
            "WebView2 создаётся заново");
        w->view()->start();
      }
      return true;
    }
    return false;
  }

  void view_ready(WindowsWindow& w, Status status);
  void set_up();
  void page_call(WindowsWindow& w, BridgeCall call);
  void process_failed(WindowsWindow& w, PageProcessFailure kind, const std::string& why);
  void reload_after_hang(WindowsWindow& w);
  void browser_released(WindowsWindow& w);
  void hang_outlived_its_answer(WindowsWindow& w, const std::string& why);
  void give_up(WindowsWindow& w);
  std::string start_url(const Window& w) const {
    for (const WindowSettings& s : context_.app.windows) {
      if (s.label == w.label()) return std::string(kWebView2OwnPages) + s.start_page;
    }
    return std::string(kWebView2OwnPages);
  }
  [[noreturn]] void fatal(const std::string& what) override;

  WebView2Loader loader_;
  std::unique_ptr<WindowsTray> messages_;
  std::wstring user_data_folder_;
  std::vector<std::unique_ptr<WindowsWindow>> windows_;
  std::optional<TrayIconSettings> tray_settings_;
  std::mutex tasks_mu_;
  std::deque<std::function<void()>> tasks_;
  int exit_status_ = 0;
  bool ending_ = false;
  bool set_up_ = false;
  // The window whose page stopped answering, while its reload waits for the hang limit.
  WindowsWindow* hang_window_ = nullptr;
  // A hang was answered (by a reload or a new controller) and the page has not called since:
  // a hang reported now outlived that answer.
  bool hang_answered_ = false;
  // The window whose web view waits for its ended browser to let go of the user data folder.
  WindowsWindow* browser_window_ = nullptr;
};

Status WindowsShell::prepare() {
  namespace fs = std::filesystem;
  fs::path base = local_app_data(config_.environment);
  if (base.empty()) return Error("the per-user local data folder is not known (no LOCALAPPDATA)");
  fs::path local = base / platform::wide_text(context_.app.identifier);
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec) return Error("the per-user local data folder cannot be made: " + ec.message());
  // The web view's own profile: its storage keeps the page's local storage across starts.
  user_data_folder_ = (local / L"webview").wstring();

  messages_->set_other_messages([this](UINT msg, WPARAM wp, LPARAM) { return other_message(msg, wp); });
  prepare_core(platform::utf8_text((local / L".cookies").wstring()));
  if (!config_.processes) return Error("the shell was given no processes for its opener");
  facilities_ = windows_page_facilities(*config_.processes,
                                        [](Window& w) { return static_cast<WindowsWindow&>(w).hwnd(); });
  start_page_calls();
  return ok_status();
}

void WindowsShell::fatal(const std::string& what) {
  std::string line = "mirvel-desktop: " + what;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // A GUI program's standard error is seen by nobody but a caller that redirected it.
  log(line);
  // The runtime's objects are let go, so its processes end with ours.
  for (auto& w : windows_) {
    if (w->view()) w->view()->close();
  }
  std::_Exit(101);
}

int WindowsShell::run() {
  for (const WindowSettings& s : context_.app.windows) {
    auto made = WindowsWindow::create(s, [this](WindowsWindow& closing) { on_close_requested(closing); });
    if (!made) fatal(made.error().joined());
    std::unique_ptr<WindowsWindow> w = std::move(made).value();
    WindowsWindow& ref = *w;
    WebViewEvents events;
    events.ready = [this, &ref](Status status) { view_ready(ref, std::move(status)); };
    events.call = [this, &ref](BridgeCall call) { page_call(ref, std::move(call)); };
    events.process_failed = [this, &ref](PageProcessFailure kind, std::string why) { process_failed(ref, kind, why); };
    // The listeners of the document before are gone with it; the new one registers its own.
    events.document_replaced = [this, &ref] { calls_->forget(ref); };
    events.browser_released = [this, &ref] { browser_released(ref); };
    w->attach(std::make_unique<WebViewHost>(w->hwnd(), s, context_, loader_, user_data_folder_, std::move(events)));
    w->show_at_start(s);
    windows_.push_back(std::move(w));
  }
  for (auto& w : windows_) w->view()->start();
  if (windows_.empty()) set_up();

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ending_ = true;
  messages_->remove();
  for (auto& w : windows_) (void)w->hide();
  calls_->end();
  // The process ends right after; a command still running must not hold the exit up.
  (void)commands_.release();
  for (auto& w : windows_) w->view()->close();
  return exit_status_;
}

void WindowsShell::view_ready(WindowsWindow& w, Status status) {
  if (status) return set_up();
  const std::string what = "window \"" + w.label() + "\": the web view cannot be created: " + status.error().joined();
  if (!set_up_) fatal(what);
  // Made again after its browser process ended: the tray and the commands go on without it.
  log("mirvel-desktop: " + what);
  post([this, &w] { give_up(w); });
}

void WindowsShell::set_up() {
  if (set_up_) return;
  set_up_ = true;
  // After the web view is there, so a runtime that cannot start ends the program before the
  // tray icon appears, and the squaring reads the window's final frame.
  run_setup_step();
}

void WindowsShell::page_call(WindowsWindow& w, BridgeCall call) {
  // A page that calls is not hung.
  hang_answered_ = false;
  // Routed from the message loop, not inside the runtime's event: the file dialog runs a modal
  // loop of its own, which must not nest in WebView2's callback.
  post([this, &w, call = std::move(call)] {
    const int64_t id = call.id;
    calls_->call(w, true, call.call, [&w, id, token = call.token](bool ok, const std::string& value_json) {
      // Only to the document that asked: its ids mean nothing to the next one.
      if (WebViewHost* view = w.view()) view->answer(token, bridge_answer(id, ok, value_json));
    });
  });
}

void WindowsShell::process_failed(WindowsWindow& w, PageProcessFailure kind, const std::string& why) {
  if (ending_) return;
  if (kind == PageProcessFailure::RendererUnresponsive) {
    // After the shell gave up, the page stays as it is.
    if (hang_window_ || browser_window_ || crashes_.given_up()) return;
    if (hang_answered_) return hang_outlived_its_answer(w, why);
    log("окно " + w.label() + ": " + why + ", через " + std::to_string(kHangLimitMs / 1000) +
        " с страница загрузится заново");
    hang_window_ = &w;
    ::SetTimer(messages_->hwnd(), kHangTimer, kHangLimitMs, nullptr);
    return;
  }
  // An ended process makes a pending hang's reload moot.
  if (hang_window_ == &w) {
    ::KillTimer(messages_->hwnd(), kHangTimer);
    hang_window_ = nullptr;
  }
  hang_answered_ = false;
  switch (page_process_gone(w, why)) {
    case WebProcessCrashes::Answer::Reload:
      if (kind == PageProcessFailure::BrowserExited) {
        // The environment and the controller died with the browser: let go from the message
        // loop, not inside the runtime's own callback, and made anew once the ended browser
        // has released the user data folder (a new environment on it fails before that).
        post([this, &w] {
          const WebViewHost::BrowserRelease release = w.view()->let_go_after_browser_exit();
          if (release == WebViewHost::BrowserRelease::Released) return w.view()->start();
          browser_window_ = &w;
          ::SetTimer(messages_->hwnd(), kBrowserTimer,
                     release == WebViewHost::BrowserRelease::Awaited ? kBrowserReleaseLimitMs : kBrowserRetryMs,
                     nullptr);
        });
      } else {
        (void)w.load(start_url(w));
      }
      return;
    case WebProcessCrashes::Answer::GiveUp:
      post([this, &w] { give_up(w); });
      return;
    case WebProcessCrashes::Answer::Nothing:
      return;
  }
}

void WindowsShell::reload_after_hang(WindowsWindow& w) {
  log("окно " + w.label() + ": страница так и не ответила, она загружается заново");
  hang_answered_ = true;
  (void)w.load(start_url(w));
}

void WindowsShell::hang_outlived_its_answer(WindowsWindow& w, const std::string& why) {
  // The same origin loads again into the same hung process: counted as an end of it, and the
  // web view is made anew, which gets a process of its own.
  const std::string what = "окно " + w.label() + ": " + why + " и после перезагрузки";
  switch (page_process_gone(w)) {
    case WebProcessCrashes::Answer::Reload:
      log(what + ", WebView2 создаётся заново");
      post([&w] { w.view()->start(); });
      return;
    case WebProcessCrashes::Answer::GiveUp:
      log(what + ", больше " + std::to_string(WebProcessCrashes::kMostCrashes) +
          " раз за минуту, страница больше не загружается");
      hang_answered_ = false;
      post([this, &w] { give_up(w); });
      return;
    case WebProcessCrashes::Answer::Nothing:
      return;
  }
}

void WindowsShell::browser_released(WindowsWindow& w) {
  if (browser_window_ != &w) return;
  ::KillTimer(messages_->hwnd(), kBrowserTimer);
  browser_window_ = nullptr;
  w.view()->start();
}

void WindowsShell::give_up(WindowsWindow& w) {
  // Its own modal loop keeps the tray, the commands and the posted work going behind it.
  std::wstring text = platform::wide_text(page_given_up_text());
  ::MessageBoxW(w.hwnd(), text.c_str(), L"Mirvel", MB_OK | MB_ICONERROR);
}

class WindowsBackend final : public ShellBackend {
public:
  Result<std::unique_ptr<Shell>> build(ShellConfig config, AppContext context) override {
    if (!context.assets) return Error("the context has no page");
    // The manifest asks for it; a program started without its manifest gets it here.
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // WebView2 lives in a single-threaded apartment on the UI thread.
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) return Error("COM cannot be started on the UI thread: " + hresult_text(hr));
    auto loader = WebView2Loader::load();
    if (!loader) return std::move(loader).error();
    auto messages = WindowsTray::create();
    if (!messages) return std::move(messages).error();
    auto shell = std::make_unique<WindowsShell>(std::move(config), std::move(context), *loader,
                                                std::move(messages).value());
    Status s = shell->prepare();
    if (!s) return std::move(s).error();
    return std::unique_ptr<Shell>(std::move(shell));
  }
};

}  // namespace

std::unique_ptr<ShellBackend> system_shell_backend() { return std::make_unique<WindowsBackend>(); }

}  // namespace mirvel::shell
