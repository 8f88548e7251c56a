#pragma once
// The environment, controller, web view and settings of the double.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/tests/windows/webview2_double/args.h"

namespace webview2_double {

class WebView;

class Environment final : public Object<Stub_ICoreWebView2Environment14> {
public:
  Environment(int n, std::string user_data_folder);
  ~Environment() override;

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
      LPCWSTR headers, ICoreWebView2WebResourceResponse** out) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR* out) override;

  DWORD thread() const { return thread_; }
  bool dead() const { return dead_; }
  // The browser process ended: its processes hold the user data folder a while longer, then
  // BrowserProcessExited; or the event never comes (as where the program cannot hear it); or
  // the folder is free at once and the event comes right after ProcessFailed.
  enum class ExitNotice { after_release, none, at_once };
  void kill(ExitNotice notice);
  // The ended browser let go of the folder: BrowserProcessExited, unless `silent`.
  void released(bool silent);

private:
  int n_;
  std::string user_data_folder_;
  DWORD thread_;
  bool dead_ = false;
};

class Settings final : public Object<Stub_ICoreWebView2Settings9> {
public:
  Settings();
#define MIRVEL_DOUBLE_BOOL(name)                                                        \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* out) override { return get_bool(#name, out); } \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override { return put_bool(#name, value); }
  MIRVEL_DOUBLE_BOOL(IsScriptEnabled)
  MIRVEL_DOUBLE_BOOL(IsWebMessageEnabled)
  MIRVEL_DOUBLE_BOOL(AreDefaultScriptDialogsEnabled)
  MIRVEL_DOUBLE_BOOL(IsStatusBarEnabled)
  MIRVEL_DOUBLE_BOOL(AreDevToolsEnabled)
  MIRVEL_DOUBLE_BOOL(AreDefaultContextMenusEnabled)
  MIRVEL_DOUBLE_BOOL(AreHostObjectsAllowed)
  MIRVEL_DOUBLE_BOOL(IsZoomControlEnabled)
  MIRVEL_DOUBLE_BOOL(IsBuiltInErrorPageEnabled)
  MIRVEL_DOUBLE_BOOL(AreBrowserAcceleratorKeysEnabled)
  MIRVEL_DOUBLE_BOOL(IsPasswordAutosaveEnabled)
  MIRVEL_DOUBLE_BOOL(IsGeneralAutofillEnabled)
  MIRVEL_DOUBLE_BOOL(IsPinchZoomEnabled)
  MIRVEL_DOUBLE_BOOL(IsSwipeNavigationEnabled)
  MIRVEL_DOUBLE_BOOL(IsReputationCheckingRequired)
  MIRVEL_DOUBLE_BOOL(IsNonClientRegionSupportEnabled)
#undef MIRVEL_DOUBLE_BOOL
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS* out) override;
  HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS value) override;

  bool value(const char* name) const { return values_.at(name); }

private:
  HRESULT get_bool(const char* name, BOOL* out);
  HRESULT put_bool(const char* name, BOOL value);
  void record_puts();

  std::map<std::string, bool> values_;
  std::string user_agent_ = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) WebView2Double/0.0.0.0";
  COREWEBVIEW2_PDF_TOOLBAR_ITEMS pdf_items_ = COREWEBVIEW2_PDF_TOOLBAR_ITEMS_NONE;
  Json puts_ = Json::object();
};

class WebView final : public Object<Stub_ICoreWebView2_27> {
public:
  explicit WebView(Ref<Environment> env);
  ~WebView() override;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
      const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
      const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** out) override;

  // What the script makes the page do.
  bool page_ready() const;
  // A subresource request; `done` runs when its response was recorded.
  void page_get(const std::string& path, std::function<void()> done);
  void page_navigate(const std::string& uri);
  void page_new_window(const std::string& uri, std::function<void()> done);
  void page_download(const std::string& uri, std::function<void()> done);
  void page_permission(const std::string& kind, COREWEBVIEW2_PERMISSION_KIND value, const std::string& uri,
      std::function<void()> done);
  void page_post(const std::optional<std::string>& source, const std::string& json, std::optional<std::string> text);
  // location.reload() of the page.
  void page_reload();
  // The next document posts `json` (@TOKEN@: its token) as soon as it exists, before the
  // program hears ContentLoading.
  void post_first(std::string json) { first_post_ = std::move(json); }
  // The renderer stops answering: ProcessFailed (unresponsive) every `ms` until the view closes.
  void hang(unsigned ms);
  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
      Environment::ExitNotice notice = Environment::ExitNotice::after_release);
  const std::string& token() const { return token_; }
  const std::string& source() const { return source_; }

  // The controller's Close, or the browser process gone.
  void close();
  void kill() { dead_ = true; }
  bool dead() const { return dead_ || env_->dead(); }
  bool closed() const { return closed_; }
  DWORD thread() const { return env_->thread(); }

private:
  struct Script {
    std::string id;
    std::string text;
    // When its completion ran; nothing while it is pending.
    std::optional<uint64_t> active_since;
  };
  struct Filter {
    std::string uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  };

  HRESULT check(const char* method) const;
  bool filtered(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const;
  void start_navigation(std::string uri, bool user, bool by_program, bool reload);
  void navigation_starting(std::string uri, bool user, bool by_program, bool reload, uint64_t id, uint64_t started);
  void document_request(std::string uri, bool by_program, uint64_t id, uint64_t started);
  void commit(std::string uri, int status, bool by_program, uint64_t id, uint64_t started);
  void end_navigation(bool success, COREWEBVIEW2_WEB_ERROR_STATUS error, int status, bool by_program, uint64_t id);
  // Raises WebResourceRequested and hands the response (or none) to `then`.
  void resource_request(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      std::function<void(int status)> then);
  void note_message(const char* event, const char* field, const std::string& text, Json extra = Json::object());
  // What the bridge script does with an answer {"id":N,…}: settles the document's call N if it
  // waits for one, else nothing (recorded as a stray answer).
  void settle(const std::string& json);

  Ref<Environment> env_;
  Ref<Settings> settings_;
  std::vector<Filter> filters_;
  std::vector<Script> scripts_;
  uint64_t next_script_ = 0;
  uint64_t navigation_ = 0;  // the navigation under way, or the last one
  bool navigating_ = false;
  bool loaded_ = false;
  std::string source_ = "about:blank";
  std::string token_;
  // The document's number (counted over every view; 0: none) and the ids of its calls that
  // wait for their answers.
  uint64_t document_ = 0;
  std::set<int64_t> waiting_;
  std::optional<std::string> first_post_;
  UINT_PTR hang_timer_ = 0;
  bool dead_ = false;
  bool closed_ = false;
};

class Controller final : public Object<Stub_ICoreWebView2Controller4> {
public:
  Controller(Ref<WebView> view, HWND parent);
  ~Controller() override;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override;
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override;
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override;
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* out) override;
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) override;
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* out) override;
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE mode) override;
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override;

private:
  HRESULT check(const char* method) const;

  Ref<WebView> view_;
  HWND parent_;
  bool visible_ = true;
  RECT bounds_{0, 0, 0, 0};
  double zoom_ = 1.0;
  double scale_ = 1.0;
  bool detect_scale_ = true;
  COREWEBVIEW2_BOUNDS_MODE bounds_mode_ = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS;
  bool external_drop_ = true;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  bool closed_ = false;
};

// True while an ended browser's processes still hold `folder`.
bool folder_held(const std::string& folder);
// Views made from now on hang as hang() does (0: they do not).
void hang_new_views(unsigned ms);
unsigned new_views_hang();

// The error the runtime gives for calls on objects of a browser process that is gone.
inline constexpr HRESULT gone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

}  // namespace webview2_double
