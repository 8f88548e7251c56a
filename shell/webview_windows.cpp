#include "shell/webview_windows.h"

#include <bcrypt.h>
#include <shlwapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/sha256.h"
#include "platform/wide_text_windows.h"
#include "shell/com_handler_windows.h"
#include "shell/page_assets.h"
#include "shell/page_bridge.h"

namespace mirvel::shell {

namespace {

using platform::utf8_text;
using platform::wide_text;

// 32 random bytes as hex; the process ends when the system has no randomness to give, as a
// guessable token would let any document call the program.
std::string new_token() {
  unsigned char bytes[32];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    std::fprintf(stderr, "mirvel-desktop: no randomness for the page bridge\n");
    std::abort();
  }
  return digest_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A text the runtime allocated, taken over and freed.
std::string take_text(LPWSTR text) {
  std::string out = text ? utf8_text(text) : std::string();
  ::CoTaskMemFree(text);
  return out;
}

Error hresult_error(const std::string& what, HRESULT hr) {
  // What the loader answers when the machine has no runtime, in words a person can act on.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return Error(what + ": no WebView2 runtime is installed (0x80070002)");
  return Error(what + ": " + hresult_text(hr));
}

}  // namespace

struct WebViewHost::Impl {
  HWND parent;
  const WindowSettings& settings;
  const AppContext& context;
  const WebView2Loader& loader;
  std::wstring user_data_folder;
  WebViewEvents events;
  std::string start_url;

  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  // Handlers hold a weak reference and the generation they were made for: a callback of a
  // closed web view, or of one that has gone away, finds nothing to act on.
  std::shared_ptr<int> life = std::make_shared<int>(0);
  uint64_t generation = 0;
  // The document-start script holds the next load's token, the current document's is answered:
  // every load of the page, the page's own reloads too, has a token of its own.
  BridgeTokens tokens{new_token};
  std::wstring script_id;
  std::string script_token;  // the token of the script in place, "" while none is
  uint64_t puts = 0;
  std::function<void()> after_put;  // the shell's navigation, once its script is in place
  uint64_t navigation_id = 0;
  std::string navigation_token;  // the token the navigation's document gets
  // Each answer goes to the document of the load that asked, or nowhere.
  BridgeAnswers answers{[this](const std::string& json) { post(json); }};
  // After the browser process ended: the environment it served, until the runtime says that
  // process let go of the user data folder.
  ComPtr<ICoreWebView2Environment> exited_environment;
  // The runtime said so before the shell let the ended browser's objects go.
  bool released_early = false;

  Impl(HWND p, const WindowSettings& s, const AppContext& c, const WebView2Loader& l, std::wstring folder,
       WebViewEvents e)
      : parent(p), settings(s), context(c), loader(l), user_data_folder(std::move(folder)), events(std::move(e)),
        start_url(std::string(kWebView2OwnPages) + s.start_page) {}

  // Runs `fn` when this web view and its generation are still there.
  template <class F>
  auto guarded(F fn) {
    return [weak = std::weak_ptr<int>(life), gen = generation, this, fn = std::move(fn)](auto... args) -> HRESULT {
      if (weak.expired() || gen != generation) return S_OK;
      return fn(args...);
    };
  }

  void fail(Error e) {
    if (events.ready) events.ready(Status(std::move(e)));
  }

  void start() {
    close();
    ++generation;
    HRESULT hr = loader.create_environment(
        user_data_folder,
        make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            guarded([this](HRESULT result, ICoreWebView2Environment* env) {
              if (FAILED(result) || !env) {
                fail(hresult_error("the WebView2 environment cannot be created", FAILED(result) ? result : E_POINTER));
                return S_OK;
              }
              environment = ComPtr<ICoreWebView2Environment>::share(env);
              listen_for_browser_exit();
              make_controller();
              return S_OK;
            }))
            .get());
    if (FAILED(hr)) fail(hresult_error("the WebView2 environment cannot be created", hr));
  }

  // A new environment on the same user data folder fails while the ended browser's processes
  // still hold it; the runtime says when they have let it go.
  void listen_for_browser_exit() {
    auto e5 = environment.as<ICoreWebView2Environment5>();
    if (!e5) return;
    EventRegistrationToken t;
    e5->add_BrowserProcessExited(
        make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
            [weak = std::weak_ptr<int>(life), this](ICoreWebView2Environment* sender,
                                                     ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
              if (weak.expired()) return S_OK;
              if (environment && sender == environment.get()) released_early = true;
              if (!exited_environment || sender != exited_environment.get()) return S_OK;
              exited_environment.reset();
              if (events.browser_released) events.browser_released();
              return S_OK;
            })
            .get(),
        &t);
  }

  void make_controller() {
    HRESULT hr = environment->CreateCoreWebView2Controller(
        parent, make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                    guarded([this](HRESULT result, ICoreWebView2Controller* made) {
                      if (FAILED(result) || !made) {
                        fail(hresult_error("the WebView2 controller cannot be created",
                                           FAILED(result) ? result : E_POINTER));
                        return S_OK;
                      }
                      controller = ComPtr<ICoreWebView2Controller>::share(made);
                      Status s = configure();
                      if (!s) {
                        fail(std::move(s).error());
                        return S_OK;
                      }
                      s = load(start_url);
                      if (events.ready) events.ready(std::move(s));
                      return S_OK;
                    }))
                    .get());
    if (FAILED(hr)) fail(hresult_error("the WebView2 controller cannot be created", hr));
  }

  Status configure() {
    HRESULT hr = controller->get_CoreWebView2(view.put());
    if (FAILED(hr) || !view) return hresult_error("the WebView2 controller has no web view", FAILED(hr) ? hr : E_POINTER);
    if (auto c2 = controller.as<ICoreWebView2Controller2>()) {
      const Rgba& bg = settings.background;
      c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{bg.alpha, bg.red, bg.green, bg.blue});
    }
    ComPtr<ICoreWebView2Settings> s;
    if (SUCCEEDED(view->get_Settings(s.put())) && s) {
      s->put_IsScriptEnabled(settings.scripts ? TRUE : FALSE);
      s->put_IsWebMessageEnabled(TRUE);
      s->put_AreDevToolsEnabled(FALSE);
      s->put_AreDefaultContextMenusEnabled(FALSE);
      s->put_IsStatusBarEnabled(FALSE);
      s->put_IsZoomControlEnabled(settings.zoom_keys ? TRUE : FALSE);
      // The bridge is the web message alone: no native object is ever reachable from script.
      s->put_AreHostObjectsAllowed(FALSE);
      if (auto s3 = s.as<ICoreWebView2Settings3>()) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    EventRegistrationToken t;
    view->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler>(
            guarded([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              navigation_starting(args);
              return S_OK;
            }))
            .get(),
        &t);
    view->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandler>(
                                 guarded([this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
                                   UINT64 id = 0;
                                   BOOL error_page = FALSE;
                                   args->get_NavigationId(&id);
                                   args->get_IsErrorPage(&error_page);
                                   if (!error_page) {
                                     document_replaced(id);
                                   } else if (id == navigation_id) {
                                     // An error page took the document's place.
                                     answers.document_is("");
                                   }
                                   return S_OK;
                                 }))
                                 .get(),
                             &t);
    view->add_NavigationCompleted(make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                                      guarded([this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                                        UINT64 id = 0;
                                        BOOL success = FALSE;
                                        args->get_NavigationId(&id);
                                        args->get_IsSuccess(&success);
                                        if (success) document_replaced(id);
                                        // Ended without a document of its own (or with it):
                                        // the answers held meanwhile go to the one that is there.
                                        if (id == navigation_id) answers.navigation_ended();
                                        return S_OK;
                                      }))
                                      .get(),
                                  &t);
    view->add_NewWindowRequested(make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                     guarded([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                       // Handled without a window given: none opens.
                                       args->put_Handled(TRUE);
                                       return S_OK;
                                     }))
                                     .get(),
                                 &t);
    view->add_PermissionRequested(make_handler<ICoreWebView2PermissionRequestedEventHandler>(
                                      guarded([](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                                        args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                                        return S_OK;
                                      }))
                                      .get(),
                                  &t);
    if (auto v4 = view.as<ICoreWebView2_4>()) {
      v4->add_DownloadStarting(make_handler<ICoreWebView2DownloadStartingEventHandler>(
                                   guarded([](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                     args->put_Cancel(TRUE);
                                     return S_OK;
                                   }))
                                   .get(),
                               &t);
    }
    hr = view->AddWebResourceRequestedFilter(wide_text(kWebView2ResourceFilter).c_str(),
                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(hr)) return hresult_error("the page's resource filter cannot be added", hr);
    view->add_WebResourceRequested(make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
                                       guarded([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                                         serve(args);
                                         return S_OK;
                                       }))
                                       .get(),
                                   &t);
    view->add_WebMessageReceived(make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                     guarded([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                       LPWSTR source = nullptr, message = nullptr;
                                       args->get_Source(&source);
                                       args->get_WebMessageAsJson(&message);
                                       std::string from = take_text(source), text = take_text(message);
                                       auto call = accept_bridge_message(from, text, tokens.current());
                                       if (!call && !navigation_token.empty()) {
                                         // The runtime does not order messages with the other
                                         // events: a document's first call may come before
                                         // ContentLoading. Only that document holds the token.
                                         call = accept_bridge_message(from, text, navigation_token);
                                         if (call) document_replaced(navigation_id);
                                       }
                                       if (call && events.call) events.call(std::move(*call));
                                       return S_OK;
                                     }))
                                     .get(),
                                 &t);
    view->add_ProcessFailed(make_handler<ICoreWebView2ProcessFailedEventHandler>(
                                guarded([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                  args->get_ProcessFailedKind(&kind);
                                  process_failed(kind);
                                  return S_OK;
                                }))
                                .get(),
                            &t);
    fit();
    controller->put_IsVisible(TRUE);
    // The window took the focus before its web view existed; the keys go to the page now.
    if (::GetForegroundWindow() == parent) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return ok_status();
  }

  void navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR raw = nullptr;
    args->get_Uri(&raw);
    std::string uri = take_text(raw);
    // Only the program's own page: a link, a dropped file or a script never takes the window
    // elsewhere; addresses for the browser go through the opener.
    if (!webview2_own_address(uri)) {
      args->put_Cancel(TRUE);
      return;
    }
    // The script in place now is the one this navigation's document runs.
    UINT64 id = 0;
    args->get_NavigationId(&id);
    navigation_id = id;
    navigation_token = script_token;
    answers.navigation_started();
  }

  // Navigation `id` has its document now (the runtime says so before the document's scripts
  // run; the test double only when the load ends): its token alone is answered, and the loads
  // after it get the next one.
  void document_replaced(UINT64 id) {
    if (id != navigation_id || navigation_token.empty()) return;
    const std::string next = tokens.committed(navigation_token);
    navigation_token.clear();
    answers.document_is(tokens.current());
    if (events.document_replaced) events.document_replaced();
    // Should it fail, the script in place stays: the page's own reloads keep this token, and the
    // shell's next load puts its script again.
    if (next != script_token) (void)put_script(next);
  }

  // Adds the script holding `token`; the one before it goes once it is in place, so that no
  // navigation starts without one. The latest script put is the one that stays.
  Status put_script(const std::string& token) {
    const uint64_t this_put = ++puts;
    HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(
        wide_text(bridge_internals_script(BridgeTransport::WebView2Messages, kWebView2Origin, token)).c_str(),
        make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            guarded([this, this_put, token](HRESULT result, LPCWSTR id) {
              if (this_put != puts) {
                // A later script has been put already.
                if (SUCCEEDED(result) && id) view->RemoveScriptToExecuteOnDocumentCreated(id);
                return S_OK;
              }
              if (!script_id.empty()) view->RemoveScriptToExecuteOnDocumentCreated(script_id.c_str());
              script_id.clear();
              script_token.clear();
              if (SUCCEEDED(result) && id) {
                script_id = id;
                script_token = token;
              }
              if (auto then = std::move(after_put)) {
                after_put = nullptr;
                then();
              }
              return S_OK;
            }))
            .get());
    if (FAILED(hr)) {
      after_put = nullptr;
      return hresult_error("the page's start script cannot be added", hr);
    }
    return ok_status();
  }

  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (!events.process_failed) return;
    switch (kind) {
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        tokens.page_gone();
        answers.document_is("");
        return events.process_failed(PageProcessFailure::RendererExited, "сбой");
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        return events.process_failed(PageProcessFailure::RendererUnresponsive, "страница не отвечает");
      case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        tokens.page_gone();
        answers.document_is("");
        return events.process_failed(PageProcessFailure::BrowserExited, "браузер WebView2 завершился");
      default:
        // A subframe's, the GPU's or a helper's process: the runtime brings its own back.
        return;
    }
  }

  void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    std::optional<std::string> path = webview2_request_path(take_text(uri));
    int status = 404;
    std::string reason = "Not Found", headers = "Content-Type: text/plain; charset=utf-8", body;
    if (path) {
      auto answer = answer_page_request(*context.assets, context.app.security_policy, *path);
      if (answer) {
        status = 200;
        reason = "OK";
        headers = webview2_response_headers(*answer);
        body = std::move(answer->bytes);
      } else {
        status = 500;
        reason = "Internal Server Error";
        body = answer.error().joined();
      }
    }
    ComPtr<IStream> stream =
        ComPtr<IStream>::adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), UINT(body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = environment->CreateWebResourceResponse(stream.get(), status, wide_text(reason).c_str(),
                                                        wide_text(headers).c_str(), response.put());
    if (SUCCEEDED(hr) && response) args->put_Response(response.get());
  }

  Status load(std::string_view url) {
    if (!view) return Error("the web view is not there");
    // The script is put again before the shell's own loads, so that the document gets the
    // next load's token even when the one before never had its document.
    after_put = [this, target = wide_text(url)] { view->Navigate(target.c_str()); };
    return put_script(tokens.next_load());
  }

  void fit() {
    if (!controller) return;
    RECT r{};
    ::GetClientRect(parent, &r);
    controller->put_Bounds(r);
  }

  void post(const std::string& json) {
    if (view) view->PostWebMessageAsJson(wide_text(json).c_str());
  }

  // The browser process has ended: its controller is let go, and the environment is kept until
  // the runtime says its processes released the user data folder (browser_released).
  BrowserRelease let_go_after_browser_exit() {
    ComPtr<ICoreWebView2Environment> exited = std::move(environment);
    const bool released = std::exchange(released_early, false);
    close();
    if (released) return BrowserRelease::Released;
    if (!exited || !exited.as<ICoreWebView2Environment5>()) return BrowserRelease::Unknown;
    exited_environment = std::move(exited);
    return BrowserRelease::Awaited;
  }

  void close() {
    if (controller) controller->Close();
    view.reset();
    controller.reset();
    environment.reset();
    exited_environment.reset();
    released_early = false;
    answers.document_is("");
    script_id.clear();
    script_token.clear();
    after_put = nullptr;
    navigation_token.clear();
    tokens.page_gone();
    ++generation;
  }
};

WebViewHost::WebViewHost(HWND parent, const WindowSettings& settings, const AppContext& context,
                         const WebView2Loader& loader, std::wstring user_data_folder, WebViewEvents events)
    : impl_(std::make_unique<Impl>(parent, settings, context, loader, std::move(user_data_folder), std::move(events))) {}

WebViewHost::~WebViewHost() { impl_->close(); }

void WebViewHost::start() { impl_->start(); }
void WebViewHost::close() { impl_->close(); }
WebViewHost::BrowserRelease WebViewHost::let_go_after_browser_exit() { return impl_->let_go_after_browser_exit(); }
void WebViewHost::answer(std::string_view token, std::string json) { impl_->answers.answer(token, std::move(json)); }
Status WebViewHost::load(std::string_view url) { return impl_->load(url); }

Status WebViewHost::run_script(std::string_view script) {
  if (!impl_->view) return Error("the web view is not there");
  HRESULT hr = impl_->view->ExecuteScript(wide_text(script).c_str(), nullptr);
  if (FAILED(hr)) return hresult_error("the script cannot be run", hr);
  return ok_status();
}

Status WebViewHost::post_json(std::string_view json) {
  if (!impl_->view) return Error("the web view is not there");
  HRESULT hr = impl_->view->PostWebMessageAsJson(wide_text(json).c_str());
  if (FAILED(hr)) return hresult_error("the answer cannot be posted", hr);
  return ok_status();
}

void WebViewHost::fit() { impl_->fit(); }

void WebViewHost::moved() {
  if (impl_->controller) impl_->controller->NotifyParentWindowPositionChanged();
}

void WebViewHost::focus() {
  if (impl_->controller) impl_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

bool WebViewHost::has_controller() const { return bool(impl_->controller); }

std::string WebViewHost::source() const {
  if (!impl_->view) return "";
  LPWSTR uri = nullptr;
  impl_->view->get_Source(&uri);
  return take_text(uri);
}

}  // namespace mirvel::shell
