#pragma once
// One WebView2 web view in a window of ours: its environment and controller, the settings the
// page runs with, the embedded page served through the resource filter of its origin, the
// bridge's document-start script with a token of its own for every load of the page, and
// the guards (foreign navigations cancelled, new windows, downloads and permissions refused).
//
// Threads: the UI thread that made it, only. WebView2 answers calls from any other thread with
// RPC_E_WRONG_THREAD and calls every handler later, from this thread's message loop.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app_context.h"
#include "shell/com_ptr_windows.h"
#include "shell/webview2_bridge.h"
#include "shell/webview2_loader_windows.h"

namespace mirvel::shell {

enum class PageProcessFailure { RendererExited, RendererUnresponsive, BrowserExited };

struct WebViewEvents {
  // The controller is there (ok) or could not be made: the cause, for the fatal message.
  std::function<void(Status)> ready;
  // A call of the program's own page.
  std::function<void(BridgeCall)> call;
  std::function<void(PageProcessFailure, std::string why)> process_failed;
  // A new document of the page replaced the one before (not the first load's alone).
  std::function<void()> document_replaced;
  // The ended browser's processes let go of the user data folder: a new environment may start.
  std::function<void()> browser_released;
};

class WebViewHost {
public:
  WebViewHost(HWND parent, const WindowSettings& settings, const AppContext& context, const WebView2Loader& loader,
              std::wstring user_data_folder, WebViewEvents events);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Makes the environment, then the controller, then loads the start page; `ready` tells how
  // it went. Again after the browser process has gone: the old controller is closed first.
  void start();
  // Closes the controller and lets the environment go (at exit, or before start() again).
  void close();
  // After the browser process ended: closes the controller, and answers when start() may make
  // the new environment: now (the ended browser let go of the user data folder already), once
  // `browser_released` says it did, or, with a runtime that cannot say, after a delay.
  enum class BrowserRelease { Released, Awaited, Unknown };
  BrowserRelease let_go_after_browser_exit();

  // Navigates to `url` under the next load's token: the document-start script is replaced
  // first, and the navigation starts from its completion, so the new document is the first to
  // run it.
  Status load(std::string_view url);
  Status run_script(std::string_view script);
  // {"id":…} answer or any other JSON message to the top document.
  Status post_json(std::string_view json);
  // An answer for the document of the load with `token`: posted to that document only, held
  // while a navigation may replace it, dropped once it is gone.
  void answer(std::string_view token, std::string json);
  // The client area of the parent changed: the web view fills it.
  void fit();
  // The parent moved: the web view's pop-ups (a select's list) open at the new place.
  void moved();
  void focus();
  bool has_controller() const;
  // The address the top document shows, "" before any.
  std::string source() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvel::shell
