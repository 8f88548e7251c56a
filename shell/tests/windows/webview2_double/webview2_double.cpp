// A test double of the WebView2 runtime: a DLL named WebView2Loader.dll that a test puts beside
// the program in place of Microsoft's loader. Wine has no WebView2 runtime; with this the
// program's own logic (serving the page, the bridge, process failures, start-up failures) runs
// under wine against a page acted out from a small script, and the test reads what the program
// did from a record. It never ships.
//
// Exports: CreateCoreWebView2EnvironmentWithOptions, CreateCoreWebView2Environment (the same with
// no folders and no options) and GetAvailableCoreWebView2BrowserVersionString ("0.0.0.0-double").
//
// Like the runtime:
// - every completion handler and event is called LATER, never inside the call that starts it,
//   on the thread that made the environment, from that thread's own message loop (the double
//   keeps a message-only window of its own there);
// - the web view's and controller's methods that do something (Navigate, Reload, ExecuteScript,
//   PostWebMessageAsJson, PostWebMessageAsString, AddScriptToExecuteOnDocumentCreated, the
//   resource filters, put_Bounds, put_IsVisible, put_DefaultBackgroundColor, Close, ...) called
//   from another thread answer RPC_E_WRONG_THREAD (recorded {"event":"wrong-thread","method":..});
// - a document-start script applies only to navigations that START after its completion
//   handler ran;
// - every add_X event subscription is taken (the events it acts out are raised, the others never
//   are); every other method the double does not act out answers E_NOTIMPL;
// - it counts its live COM objects: when an environment's last reference goes and at
//   DLL_PROCESS_DETACH it records {"event":"live-objects","count":N}; a clean program leaves 0
//   (read the last such line).
//
// Steered by two variables of the program's process (the program must not clear them):
//   MIRVEL_WEBVIEW2_DOUBLE_SCRIPT  path of a script (below); absent: serve the start page, idle.
//   MIRVEL_WEBVIEW2_DOUBLE_RECORD  path of the record: one JSON object per line, appended and
//                                  flushed at once; every line also has "ms", the time since the
//                                  double was loaded.
//
// The page it acts out. On the program's Navigate(url) (or Reload(), which records
// {"event":"reload","uri":...} first):
//   1. NavigationStarting (uri; IsUserInitiated false; NavigationKind reload for Reload()) →
//      {"event":"navigation-starting","uri":..,"cancelled":bool,"user_initiated":bool}.
//      Cancelled: NavigationCompleted(IsSuccess false, OPERATION_CANCELED); the old document
//      stays.
//   2. When a WebResourceRequested filter matches the url (context DOCUMENT; '*' in a filter is
//      any text, letter case aside), WebResourceRequested; the response (after the deferral, if
//      the handler took one) → {"event":"response","uri":..,"status":N,"reason":..,"headers":{name:value,...},
//      "body_sha256":..,"body_size":N}; headers are those of the CR LF text given to
//      CreateWebResourceResponse plus AppendHeader calls (a name given twice: values joined
//      with ", "); lines that are not "Name: value" go to "malformed_headers". No response set:
//      status 0, the navigation fails (CONNECTION_ABORTED). No filter matches:
//      {"event":"unfiltered","uri":..} and an empty document of that origin loads.
//   3. The document-start scripts whose completion ran before the navigation started →
//      {"event":"document-created","uri":..,"scripts":N,"token":"..."}; token: the text of
//      the first match of  const token = '([^']*)';  in those scripts, "" if none.
//      Each document has a number, counted over every view: "document":N. Then ContentLoading
//      → {"event":"content-loading","document":N}.
//   4. NavigationCompleted(success, HttpStatusCode) → {"event":"navigation-completed","uri":..,
//      "success":bool,"status":N}. The first load that succeeds starts the script's steps.
//
// Script: one step a line, '#' starts a comment line; steps run in order on the UI thread. Steps
// that act as the page (get, navigate, new-window, download, permission, post, post-from,
// post-string) first wait until the current web view has a loaded document and no navigation
// under way (after a renderer exit: until the program reloaded; after the browser process
// exited: the program's new web view). Every wait is bounded (default 10 s; `timeout-ms N` sets
// the bound for the steps after it); when the bound passes it records {"event":"timeout",
// "line":N,"step":"...","after_ms":N} and the script stops. A step it does not know records
// {"event":"script-error",...} and stops the script.
//   get PATH          a subresource request through the filter (PATH on the document's origin,
//                     or a whole URL); records its response line (or "unfiltered").
//   navigate URL      a page-initiated navigation: as above with IsUserInitiated true.
//   new-window URL    NewWindowRequested → {"event":"new-window","uri":..,"subscribed":bool,
//                     "handled":bool,"denied_or_no_window":bool} (handled and no NewWindow set).
//   download URL      DownloadStarting (ICoreWebView2_4) → {"event":"download","uri":..,
//                     "subscribed":bool,"cancelled":bool,"handled":bool}.
//   permission KIND [URL]  PermissionRequested (KIND: microphone camera geolocation
//                     notifications other-sensors clipboard-read multiple-automatic-downloads
//                     file-read-write autoplay local-fonts midi-system-exclusive-messages
//                     window-management; URL default the document's) → {"event":"permission",
//                     "kind":..,"uri":..,"subscribed":bool,"state":"default|allow|deny"}.
//   post JSON         WebMessageReceived from the top document: Source = the document's uri,
//                     WebMessageAsJson = JSON with every @TOKEN@ replaced by the current load's
//                     token (write "token":"@TOKEN@"); TryGetWebMessageAsString gives the text
//                     when JSON is a string, else E_INVALIDARG. Records {"event":"message",
//                     "source":..,"json":..}.
//   post-from URL JSON  the same with Source = URL (a subframe, another origin).
//   post-string TEXT  a message that is the string TEXT (TryGetWebMessageAsString gives it).
//   wait-message SUBSTRING  waits until the program called PostWebMessageAsJson,
//                     PostWebMessageAsString or ExecuteScript with a text containing SUBSTRING,
//                     counting only calls after the previous wait-message's match. Every call is
//                     recorded as it happens: {"event":"post-json","json":..,"document":N|null}
//                     (the top document it reached), and, as the bridge script reads it, an
//                     answer {"id":N,…} settles that document's call N when it waits for one
//                     ({"event":"settled","document":N,"id":N,"answer":{…}}, once) and is
//                     otherwise {"event":"stray-answer","document":N,"json":..};
//                     {"event":"post-string","text":..}, {"event":"execute-script","script":..}.
//   process-failed render-exited|render-unresponsive|browser-exited  ProcessFailed of that
//                     kind (records {"event":"process-failed","kind":..} first). After
//                     render-exited the document is gone until a reload. After browser-exited
//                     the environment, controller and web view are dead: calls on them answer
//                     HRESULT_FROM_WIN32(ERROR_INVALID_STATE) (Close still lets go); the program
//                     must make a new environment and controller.
//   process-failed browser-exited silent|at-once  The ended browser holds the user data folder
//                     300 ms more, then BrowserProcessExited ({"event":"browser-process-exited",
//                     "environment":N,"silent":bool}); silent: the event never comes (as where
//                     the program cannot subscribe to it); at-once: the folder is free at once
//                     and the event comes right after ProcessFailed. An environment asked for on
//                     a held folder fails with HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
//                     ({"event":"environment-refused"}).
//   reload            the page's own location.reload(): a navigation of the document's address
//                     that the program did not start.
//   post-first JSON   the next document posts JSON (@TOKEN@: its own token) as soon as it exists,
//                     before ContentLoading reaches the program.
//   hang MS           the current view's renderer stops answering: ProcessFailed (unresponsive)
//                     every MS ms, recorded as {"event":"process-failed","kind":
//                     "render-unresponsive","hung":true}, through its reloads, until it closes.
//   hang-new-views MS  every view made from now on hangs the same way from its start.
//   dialog-shown      waits until the program shows a dialog (a window of class #32770).
//   dialog-cancel     cancels that dialog (its Cancel button) and waits until it is gone.
//   reload-expected   waits until the program called Reload() or Navigate() again (or a new
//                     web view's first Navigate) and that load ended.
//   sleep-ms N        only where time itself is the subject (a hang limit); not bounded.
//   timeout-ms N      the bound of the waits after it.
//   done              records {"event":"script-done"}.
// Start-up failures, only as the script's FIRST step:
//   no-runtime               the exports answer HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) at once.
//   fail-environment 0xHHHHHHHH  the environment's completion gets that HRESULT (no environment).
//   fail-controller 0xHHHHHHHH   the controller's completion gets that HRESULT.
//
// It also records:
//   {"event":"environment-created","n":N,"user_data_folder":..|null,"browser_folder":..|null,
//    "additional_arguments":..|null,"steering_variables":{WEBVIEW2_* set in the process}}
//   {"event":"controller-created","environment":N,"parent_visible":bool,"bounds":[l,t,r,b]}
//     (bounds: the parent's client rectangle then)
//   {"event":"settings",...every put_ so far, e.g. "AreDevToolsEnabled":false} on each put_
//   {"event":"default-background","r":..,"g":..,"b":..,"a":..}
//   {"event":"add-script","n":N} (N scripts registered), {"event":"remove-script","id":..}
//   {"event":"filter","uri":..,"context":N}, {"event":"visible","value":bool},
//   {"event":"bounds","bounds":[l,t,r,b]}, {"event":"move-focus","reason":N}
//   {"event":"close"} (the controller's Close), {"event":"no-runtime"}

#include <windows.h>

#include "shell/tests/windows/webview2_double/objects.h"

using namespace webview2_double;

namespace {

Json text_or_null(PCWSTR text) { return text ? Json(utf8(text)) : Json(nullptr); }

// The variables through which the real loader lets anyone steer the browser.
Json steering_variables() {
  Json found = Json::object();
  for (const wchar_t* name : {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"WEBVIEW2_REMOTE_DEBUGGING_PORT",
           L"WEBVIEW2_USER_DATA_FOLDER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
           L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"}) {
    wchar_t value[2048];
    DWORD n = GetEnvironmentVariableW(name, value, 2048);
    if (n > 0 && n < 2048) found[utf8(name)] = utf8(std::wstring_view(value, n));
  }
  return found;
}

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
    ICoreWebView2EnvironmentOptions* options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Startup start = startup();
  if (start.kind == Startup::no_runtime) {
    record({{"event", "no-runtime"}});
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  if (!handler) return E_POINTER;
  if (!start_loop()) return E_FAIL;
  if (GetCurrentThreadId() != ui_thread()) {
    // The double keeps one UI thread: the first that made an environment.
    record({{"event", "wrong-thread"}, {"method", "CreateCoreWebView2EnvironmentWithOptions"}});
    return RPC_E_WRONG_THREAD;
  }
  int n = ++seen().environments;
  Json arguments = nullptr;
  if (options) {
    LPWSTR text = nullptr;
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text))) arguments = text_or_null(text);
    CoTaskMemFree(text);
  }
  record({{"event", "environment-created"}, {"n", n}, {"user_data_folder", text_or_null(user_data_folder)},
          {"browser_folder", text_or_null(browser_folder)}, {"additional_arguments", arguments},
          {"steering_variables", steering_variables()}});
  auto done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  std::string folder = utf8(user_data_folder);
  // The processes of a browser that ended still hold its folder for a moment.
  const bool held = folder_held(folder);
  post([done, start, n, folder, held] {
    if (start.kind == Startup::fail_environment) {
      done->Invoke(start.hr, nullptr);
      return;
    }
    if (held) {
      record({{"event", "environment-refused"}, {"n", n}, {"reason", "the user data folder is in use"}});
      done->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
      return;
    }
    auto env = make<Environment>(n, folder);
    done->Invoke(S_OK, env.get());
  });
  return S_OK;
}

HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = nullptr;
  if (startup().kind == Startup::no_runtime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return out_string("0.0.0.0-double", version);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    record({{"event", "live-objects"}, {"count", live_objects.load()}, {"at", "detach"}});
    // Unloaded while the program goes on: the loop's window must not outlive its procedure.
    if (!reserved) stop_loop();
  }
  return TRUE;
}

}  // extern "C"
