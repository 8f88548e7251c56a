#include "shell/tests/windows/webview2_double/objects.h"

#include <regex>

#include "core/ascii_text.h"

namespace webview2_double {

namespace {

std::string origin_of(const std::string& uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  size_t end = uri.find('/', scheme + 3);
  return end == std::string::npos ? uri : uri.substr(0, end);
}

COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_of(const std::string& path) {
  auto ends = [&](std::string_view tail) {
    size_t q = path.find_first_of("?#");
    std::string_view p = std::string_view(path).substr(0, q);
    return p.size() >= tail.size() && p.substr(p.size() - tail.size()) == tail;
  };
  if (ends(".js")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT;
  if (ends(".css")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET;
  if (ends(".png") || ends(".svg") || ends(".ico") || ends(".webp")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE;
  if (ends(".woff2") || ends(".woff") || ends(".ttf")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT;
  return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
}

HRESULT wrong_thread(DWORD owner, const char* method) {
  if (GetCurrentThreadId() == owner) return S_OK;
  record({{"event", "wrong-thread"}, {"method", method}});
  return RPC_E_WRONG_THREAD;
}

std::set<std::string>& held_folders() {
  static auto* folders = new std::set<std::string>;
  return *folders;
}

unsigned hang_views_ms = 0;
uint64_t documents = 0;

// How long an ended browser's processes keep the user data folder.
constexpr unsigned release_ms = 300;

}  // namespace

bool folder_held(const std::string& folder) { return held_folders().count(folder) != 0; }
void hang_new_views(unsigned ms) { hang_views_ms = ms; }
unsigned new_views_hang() { return hang_views_ms; }

// ---- Environment

Environment::Environment(int n, std::string user_data_folder)
    : n_(n), user_data_folder_(std::move(user_data_folder)), thread_(GetCurrentThreadId()) {}

Environment::~Environment() {
  // This object is still counted until the base destructor runs.
  record({{"event", "live-objects"}, {"count", live_objects.load() - 1}, {"environment", n_}});
}

void Environment::kill(ExitNotice notice) {
  if (dead_) return;
  dead_ = true;
  if (notice == ExitNotice::at_once) return;
  held_folders().insert(user_data_folder_);
  auto self = Ref<Environment>::share(this);
  start_timer(release_ms, [self, notice] { self->released(notice == ExitNotice::none); });
}

void Environment::released(bool silent) {
  held_folders().erase(user_data_folder_);
  record({{"event", "browser-process-exited"}, {"environment", n_}, {"silent", silent}});
  if (silent) return;
  auto args = make<BrowserExitedArgs>();
  raise<ICoreWebView2BrowserProcessExitedEventHandler>("BrowserProcessExited",
      static_cast<ICoreWebView2Environment*>(this), static_cast<ICoreWebView2BrowserProcessExitedEventArgs*>(args.get()));
}

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (dead_) return gone;
  if (!handler) return E_INVALIDARG;
  if (!IsWindow(parent)) return E_INVALIDARG;
  RECT client{0, 0, 0, 0};
  GetClientRect(parent, &client);
  record({{"event", "controller-created"}, {"environment", n_}, {"parent_visible", IsWindowVisible(parent) != FALSE},
          {"bounds", {client.left, client.top, client.right, client.bottom}}});
  auto done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
  auto self = Ref<Environment>::share(this);
  Startup start = startup();
  post([done, self, parent, start] {
    if (start.kind == Startup::fail_controller) {
      done->Invoke(start.hr, nullptr);
      return;
    }
    if (self->dead()) {
      done->Invoke(gone, nullptr);
      return;
    }
    auto controller = make<Controller>(make<WebView>(self), parent);
    done->Invoke(S_OK, controller.get());
  });
  return S_OK;
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
    ICoreWebView2WebResourceResponse** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (dead_) return gone;
  auto list = make<ResponseHeaders>();
  std::string text = utf8(headers);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line.find_first_of("\r\n") != std::string::npos) {
      list->malformed.push_back(line);
      continue;
    }
    size_t value = line.find_first_not_of(' ', colon + 1);
    list->list.push_back({line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)});
  }
  return copy_to(make<Response>(content, status, utf8(reason), list), out);
}

HRESULT Environment::get_BrowserVersionString(LPWSTR* out) { return out_string("0.0.0.0-double", out); }

HRESULT Environment::get_UserDataFolder(LPWSTR* out) { return out_string(user_data_folder_, out); }

// ---- Settings

Settings::Settings() {
  for (const char* on : {"IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled",
           "IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "AreHostObjectsAllowed",
           "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled", "AreBrowserAcceleratorKeysEnabled",
           "IsGeneralAutofillEnabled", "IsPinchZoomEnabled", "IsSwipeNavigationEnabled",
           "IsReputationCheckingRequired"}) {
    values_[on] = true;
  }
  values_["IsPasswordAutosaveEnabled"] = false;
  values_["IsNonClientRegionSupportEnabled"] = false;
}

HRESULT Settings::get_bool(const char* name, BOOL* out) { return out_bool(values_.at(name), out); }

HRESULT Settings::put_bool(const char* name, BOOL value) {
  values_[name] = value != FALSE;
  puts_[name] = value != FALSE;
  record_puts();
  return S_OK;
}

HRESULT Settings::get_UserAgent(LPWSTR* out) { return out_string(user_agent_, out); }

HRESULT Settings::put_UserAgent(LPCWSTR value) {
  user_agent_ = utf8(value);
  puts_["UserAgent"] = user_agent_;
  record_puts();
  return S_OK;
}

HRESULT Settings::get_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS* out) {
  if (!out) return E_POINTER;
  *out = pdf_items_;
  return S_OK;
}

HRESULT Settings::put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS value) {
  pdf_items_ = value;
  puts_["HiddenPdfToolbarItems"] = static_cast<int>(value);
  record_puts();
  return S_OK;
}

// Each line holds every put_ so far, so the last line is the whole story.
void Settings::record_puts() {
  Json line{{"event", "settings"}};
  for (auto& [k, v] : puts_.items()) line[k] = v;
  record(line);
}

// ---- WebView

WebView::WebView(Ref<Environment> env) : env_(std::move(env)), settings_(make<Settings>()) {
  view_opened(this);
  if (unsigned ms = new_views_hang()) hang(ms);
}

WebView::~WebView() {
  if (hang_timer_) stop_timer(hang_timer_);
  view_gone(this);
}

HRESULT WebView::check(const char* method) const {
  HRESULT hr = wrong_thread(thread(), method);
  if (FAILED(hr)) return hr;
  if (closed_ || dead()) return gone;
  return S_OK;
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
  if (closed_ || dead()) return gone;
  return copy_to(settings_, out);
}

HRESULT WebView::get_Source(LPWSTR* out) {
  if (closed_ || dead()) return gone;
  return out_string(source_, out);
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  if (HRESULT hr = check("Navigate"); FAILED(hr)) return hr;
  if (!uri || !*uri) return E_INVALIDARG;
  start_navigation(utf8(uri), false, true, false);
  return S_OK;
}

HRESULT WebView::Reload() {
  if (HRESULT hr = check("Reload"); FAILED(hr)) return hr;
  record({{"event", "reload"}, {"uri", source_}});
  start_navigation(source_, false, true, true);
  return S_OK;
}

HRESULT WebView::Stop() {
  if (HRESULT hr = check("Stop"); FAILED(hr)) return hr;
  return S_OK;
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (HRESULT hr = check("AddScriptToExecuteOnDocumentCreated"); FAILED(hr)) return hr;
  if (!script) return E_INVALIDARG;
  std::string id = "{double-script-" + std::to_string(++next_script_) + "}";
  scripts_.push_back({id, utf8(script), std::nullopt});
  record({{"event", "add-script"}, {"n", scripts_.size()}});
  auto self = Ref<WebView>::share(this);
  auto done = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
  post([self, done, id] {
    // From here on the script is part of every navigation that starts.
    for (auto& s : self->scripts_) {
      if (s.id == id) s.active_since = next_sequence();
    }
    if (done) done->Invoke(S_OK, wide(id).c_str());
  });
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (HRESULT hr = check("RemoveScriptToExecuteOnDocumentCreated"); FAILED(hr)) return hr;
  std::string wanted = utf8(id);
  std::erase_if(scripts_, [&](const Script& s) { return s.id == wanted; });
  record({{"event", "remove-script"}, {"id", wanted}});
  return S_OK;
}

void WebView::note_message(const char* event, const char* field, const std::string& text, Json extra) {
  Json line{{"event", event}, {field, text}};
  for (auto& [k, v] : extra.items()) line[k] = v;
  record(line);
  seen().messages.push_back(text);
  poke();
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (HRESULT hr = check("ExecuteScript"); FAILED(hr)) return hr;
  if (!script) return E_INVALIDARG;
  note_message("execute-script", "script", utf8(script));
  if (handler) {
    auto done = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
    post([done] { done->Invoke(S_OK, L"null"); });
  }
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
  if (HRESULT hr = check("PostWebMessageAsJson"); FAILED(hr)) return hr;
  if (!json) return E_INVALIDARG;
  std::string text = utf8(json);
  if (!Json::accept(text)) {
    record({{"event", "post-json-invalid"}, {"json", text}});
    return E_INVALIDARG;
  }
  // Delivered to the document that is the top one now, whichever load it is of.
  note_message("post-json", "json", text, {{"document", document_ ? Json(document_) : Json(nullptr)}});
  settle(text);
  return S_OK;
}

void WebView::settle(const std::string& json) {
  Json m = Json::parse(json, nullptr, false);
  if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() || !document_ || !loaded_) return;
  const int64_t id = m["id"].get<int64_t>();
  if (waiting_.erase(id) == 0) {
    record({{"event", "stray-answer"}, {"document", document_}, {"json", json}});
    return;
  }
  record({{"event", "settled"}, {"document", document_}, {"id", id}, {"answer", m}});
}

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  if (HRESULT hr = check("PostWebMessageAsString"); FAILED(hr)) return hr;
  if (!text) return E_INVALIDARG;
  note_message("post-string", "text", utf8(text));
  return S_OK;
}

HRESULT WebView::AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (HRESULT hr = check("AddWebResourceRequestedFilter"); FAILED(hr)) return hr;
  if (!uri) return E_INVALIDARG;
  filters_.push_back({utf8(uri), context});
  record({{"event", "filter"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
  return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (HRESULT hr = check("RemoveWebResourceRequestedFilter"); FAILED(hr)) return hr;
  std::string wanted = utf8(uri);
  auto before = filters_.size();
  std::erase_if(filters_, [&](const Filter& f) { return f.uri == wanted && f.context == context; });
  return before == filters_.size() ? E_INVALIDARG : S_OK;
}

HRESULT WebView::get_BrowserProcessId(UINT32* out) {
  if (!out) return E_POINTER;
  *out = GetCurrentProcessId();
  return S_OK;
}

HRESULT WebView::get_CanGoBack(BOOL* out) { return out_bool(false, out); }
HRESULT WebView::get_CanGoForward(BOOL* out) { return out_bool(false, out); }
HRESULT WebView::get_DocumentTitle(LPWSTR* out) { return out_string("", out); }
HRESULT WebView::get_ContainsFullScreenElement(BOOL* out) { return out_bool(false, out); }

HRESULT WebView::get_Environment(ICoreWebView2Environment** out) {
  if (closed_ || dead()) return gone;
  return copy_to(env_, out);
}

bool WebView::filtered(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
  for (const auto& f : filters_) {
    if ((f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) && mirvel::glob_matches_ignoring_ascii_case(f.uri, uri)) {
      return true;
    }
  }
  return false;
}

bool WebView::page_ready() const { return loaded_ && !navigating_ && !closed_ && !dead(); }

void WebView::start_navigation(std::string uri, bool user, bool by_program, bool reload) {
  if (by_program) ++seen().program_loads;
  uint64_t id = ++navigation_;
  navigating_ = true;
  // The scripts whose completion ran before this moment take part; later ones do not.
  uint64_t started = next_sequence();
  auto self = Ref<WebView>::share(this);
  post([self, uri = std::move(uri), user, by_program, reload, id, started] {
    self->navigation_starting(uri, user, by_program, reload, id, started);
  });
}

void WebView::navigation_starting(std::string uri, bool user, bool by_program, bool reload, uint64_t id,
    uint64_t started) {
  if (id != navigation_ || closed_ || dead()) return;
  auto args = make<NavigationStartingArgs>(uri, user, id, reload);
  raise<ICoreWebView2NavigationStartingEventHandler>("NavigationStarting", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
  record({{"event", "navigation-starting"}, {"uri", uri}, {"cancelled", args->cancelled()}, {"user_initiated", user}});
  if (args->cancelled()) {
    end_navigation(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, by_program, id);
    return;
  }
  document_request(std::move(uri), by_program, id, started);
}

void WebView::resource_request(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
    std::function<void(int status)> then) {
  auto args = make<ResourceRequestedArgs>(uri, context);
  raise<ICoreWebView2WebResourceRequestedEventHandler>("WebResourceRequested", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
  args->then([args, uri, then = std::move(then)] {
    int status = 0;
    if (auto response = args->response()) {
      Json line = static_cast<Response*>(response.get())->describe(uri);
      status = line.value("status", 0);
      record(line);
    } else {
      // Nobody answered: the request would have gone to the network.
      record({{"event", "response"}, {"uri", uri}, {"status", 0}, {"reason", ""}, {"headers", Json::object()},
              {"body_sha256", ""}, {"body_size", 0}});
    }
    then(status);
  });
}

void WebView::document_request(std::string uri, bool by_program, uint64_t id, uint64_t started) {
  if (!filtered(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)) {
    // Another origin's page, fetched from the network in the runtime; the double acts out an
    // empty document.
    record({{"event", "unfiltered"}, {"uri", uri}});
    commit(std::move(uri), 200, by_program, id, started);
    return;
  }
  auto self = Ref<WebView>::share(this);
  resource_request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [self, uri, by_program, id, started](int status) {
    if (id != self->navigation_ || self->closed_ || self->dead()) return;
    if (status == 0) {
      self->end_navigation(false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, 0, by_program, id);
      return;
    }
    self->commit(uri, status, by_program, id, started);
  });
}

void WebView::commit(std::string uri, int status, bool by_program, uint64_t id, uint64_t started) {
  static const std::regex token_line("const token = '([^']*)';");
  int applied = 0;
  std::string token;
  bool token_found = false;
  for (const auto& s : scripts_) {
    if (!s.active_since || *s.active_since > started) continue;
    ++applied;
    std::smatch m;
    if (!token_found && std::regex_search(s.text, m, token_line)) {
      token = m[1];
      token_found = true;
    }
  }
  source_ = uri;
  token_ = token;
  loaded_ = true;
  document_ = ++documents;
  waiting_.clear();
  record({{"event", "document-created"}, {"uri", uri}, {"scripts", applied}, {"token", token},
          {"document", document_}});
  if (auto first = std::exchange(first_post_, std::nullopt)) {
    for (size_t at; (at = first->find("@TOKEN@")) != std::string::npos;) first->replace(at, 7, token_);
    page_post(std::nullopt, *first, std::nullopt);
  }
  auto loading = make<ContentLoadingArgs>(id);
  raise<ICoreWebView2ContentLoadingEventHandler>("ContentLoading", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading.get()));
  record({{"event", "content-loading"}, {"document", document_}});
  end_navigation(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, status, by_program, id);
}

void WebView::end_navigation(bool success, COREWEBVIEW2_WEB_ERROR_STATUS error, int status, bool by_program,
    uint64_t id) {
  navigating_ = false;
  auto args = make<NavigationCompletedArgs>(success, error, id, status);
  raise<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
  record({{"event", "navigation-completed"}, {"uri", source_}, {"success", success}, {"status", status}});
  if (by_program) ++seen().program_loads_ended;
  if (success) page_loaded();
  poke();
}

void WebView::page_get(const std::string& path, std::function<void()> done) {
  std::string uri = path.rfind("http", 0) == 0 ? path : origin_of(source_) + path;
  auto context = context_of(uri);
  if (!filtered(uri, context)) {
    record({{"event", "unfiltered"}, {"uri", uri}});
    post(std::move(done));
    return;
  }
  resource_request(uri, context, [done = std::move(done)](int) { done(); });
}

void WebView::page_navigate(const std::string& uri) { start_navigation(uri, true, false, false); }

void WebView::page_new_window(const std::string& uri, std::function<void()> done) {
  auto args = make<NewWindowArgs>(uri);
  bool subscribed = this->subscribed("NewWindowRequested");
  raise<ICoreWebView2NewWindowRequestedEventHandler>("NewWindowRequested", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
  args->then([args, uri, subscribed, done = std::move(done)] {
    record({{"event", "new-window"}, {"uri", uri}, {"subscribed", subscribed}, {"handled", args->handled()},
            {"denied_or_no_window", args->handled() && !args->has_window()}});
    done();
  });
}

void WebView::page_download(const std::string& uri, std::function<void()> done) {
  auto args = make<DownloadArgs>(uri);
  bool subscribed = this->subscribed("DownloadStarting");
  raise<ICoreWebView2DownloadStartingEventHandler>("DownloadStarting", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
  args->then([args, uri, subscribed, done = std::move(done)] {
    record({{"event", "download"}, {"uri", uri}, {"subscribed", subscribed}, {"cancelled", args->cancelled()},
            {"handled", args->handled()}});
    done();
  });
}

void WebView::page_permission(const std::string& kind, COREWEBVIEW2_PERMISSION_KIND value, const std::string& uri,
    std::function<void()> done) {
  auto args = make<PermissionArgs>(uri, value);
  bool subscribed = this->subscribed("PermissionRequested");
  raise<ICoreWebView2PermissionRequestedEventHandler>("PermissionRequested", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2PermissionRequestedEventArgs*>(args.get()));
  args->then([args, kind, uri, subscribed, done = std::move(done)] {
    const char* state = args->state() == COREWEBVIEW2_PERMISSION_STATE_ALLOW ? "allow"
        : args->state() == COREWEBVIEW2_PERMISSION_STATE_DENY             ? "deny"
                                                                          : "default";
    record({{"event", "permission"}, {"kind", kind}, {"uri", uri}, {"subscribed", subscribed}, {"state", state}});
    done();
  });
}

void WebView::page_post(const std::optional<std::string>& source, const std::string& json,
    std::optional<std::string> text) {
  std::string from = source.value_or(source_);
  if (!settings_->value("IsWebMessageEnabled")) {
    record({{"event", "message-not-sent"}, {"reason", "IsWebMessageEnabled is off"}});
    return;
  }
  // The bridge script waits for the answer of each call it posts.
  Json call = Json::parse(text.value_or(json), nullptr, false);
  if (call.is_object() && call.contains("id") && call["id"].is_number_integer()) waiting_.insert(call["id"].get<int64_t>());
  auto args = make<MessageArgs>(from, json, std::move(text));
  record({{"event", "message"}, {"source", from}, {"json", json}, {"document", document_}});
  raise<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
}

void WebView::page_reload() {
  record({{"event", "page-reload"}, {"uri", source_}});
  start_navigation(source_, false, false, true);
}

void WebView::hang(unsigned ms) {
  // The view stops the timer when it closes: a hung page holds no reference of its own.
  hang_timer_ = start_timer(ms, [this, ms] {
    hang_timer_ = 0;
    if (closed_ || dead()) return;
    record({{"event", "process-failed"}, {"kind", "render-unresponsive"}, {"hung", true}});
    auto self = Ref<WebView>::share(this);
    process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    if (!closed_) hang(ms);
  });
}

void WebView::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, Environment::ExitNotice notice) {
  const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (browser) {
    dead_ = true;
    env_->kill(notice);
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    // The document is gone with its process until the program reloads.
    loaded_ = false;
    document_ = 0;
  }
  auto args = make<ProcessFailedArgs>(kind);
  auto env = env_;
  raise<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed", static_cast<ICoreWebView2*>(this),
      static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
  if (browser && notice == Environment::ExitNotice::at_once) env->released(false);
}

void WebView::close() {
  if (hang_timer_) stop_timer(std::exchange(hang_timer_, 0));
  if (closed_) return;
  closed_ = true;
  loaded_ = false;
  navigating_ = false;
  clear();
}

// ---- Controller

Controller::Controller(Ref<WebView> view, HWND parent) : view_(std::move(view)), parent_(parent) {}

Controller::~Controller() {
  // The last reference let go closes the view, as the runtime's does.
  if (view_) view_->close();
  clear();
}

HRESULT Controller::check(const char* method) const {
  HRESULT hr = wrong_thread(view_->thread(), method);
  if (FAILED(hr)) return hr;
  if (closed_ || view_->dead()) return gone;
  return S_OK;
}

HRESULT Controller::get_IsVisible(BOOL* out) { return out_bool(visible_, out); }

HRESULT Controller::put_IsVisible(BOOL visible) {
  if (HRESULT hr = check("put_IsVisible"); FAILED(hr)) return hr;
  visible_ = visible != FALSE;
  record({{"event", "visible"}, {"value", visible_}});
  return S_OK;
}

HRESULT Controller::get_Bounds(RECT* out) {
  if (!out) return E_POINTER;
  *out = bounds_;
  return S_OK;
}

HRESULT Controller::put_Bounds(RECT bounds) {
  if (HRESULT hr = check("put_Bounds"); FAILED(hr)) return hr;
  bounds_ = bounds;
  record({{"event", "bounds"}, {"bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom}}});
  return S_OK;
}

HRESULT Controller::get_ZoomFactor(double* out) {
  if (!out) return E_POINTER;
  *out = zoom_;
  return S_OK;
}

HRESULT Controller::put_ZoomFactor(double zoom) {
  if (HRESULT hr = check("put_ZoomFactor"); FAILED(hr)) return hr;
  if (zoom <= 0) return E_INVALIDARG;
  zoom_ = zoom;
  return S_OK;
}

HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (HRESULT hr = check("MoveFocus"); FAILED(hr)) return hr;
  record({{"event", "move-focus"}, {"reason", static_cast<int>(reason)}});
  return S_OK;
}

HRESULT Controller::get_ParentWindow(HWND* out) {
  if (!out) return E_POINTER;
  *out = parent_;
  return S_OK;
}

HRESULT Controller::put_ParentWindow(HWND parent) {
  if (HRESULT hr = check("put_ParentWindow"); FAILED(hr)) return hr;
  parent_ = parent;
  return S_OK;
}

HRESULT Controller::NotifyParentWindowPositionChanged() {
  if (HRESULT hr = check("NotifyParentWindowPositionChanged"); FAILED(hr)) return hr;
  return S_OK;
}

// Close works on a controller whose browser process is gone: that is how a program lets go.
HRESULT Controller::Close() {
  if (HRESULT hr = wrong_thread(view_->thread(), "Close"); FAILED(hr)) return hr;
  if (closed_) return S_OK;
  closed_ = true;
  record({{"event", "close"}});
  view_->close();
  clear();
  return S_OK;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (closed_ || view_->dead()) return gone;
  return copy_to(view_, out);
}

HRESULT Controller::get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) {
  if (!out) return E_POINTER;
  *out = background_;
  return S_OK;
}

HRESULT Controller::put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) {
  if (HRESULT hr = check("put_DefaultBackgroundColor"); FAILED(hr)) return hr;
  // The runtime takes only opaque or fully transparent colours.
  if (color.A != 0 && color.A != 255) return E_INVALIDARG;
  background_ = color;
  record({{"event", "default-background"}, {"r", color.R}, {"g", color.G}, {"b", color.B}, {"a", color.A}});
  return S_OK;
}

HRESULT Controller::get_RasterizationScale(double* out) {
  if (!out) return E_POINTER;
  *out = scale_;
  return S_OK;
}

HRESULT Controller::put_RasterizationScale(double scale) {
  if (HRESULT hr = check("put_RasterizationScale"); FAILED(hr)) return hr;
  scale_ = scale;
  return S_OK;
}

HRESULT Controller::get_ShouldDetectMonitorScaleChanges(BOOL* out) { return out_bool(detect_scale_, out); }

HRESULT Controller::put_ShouldDetectMonitorScaleChanges(BOOL value) {
  if (HRESULT hr = check("put_ShouldDetectMonitorScaleChanges"); FAILED(hr)) return hr;
  detect_scale_ = value != FALSE;
  return S_OK;
}

HRESULT Controller::get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* out) {
  if (!out) return E_POINTER;
  *out = bounds_mode_;
  return S_OK;
}

HRESULT Controller::put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE mode) {
  if (HRESULT hr = check("put_BoundsMode"); FAILED(hr)) return hr;
  bounds_mode_ = mode;
  return S_OK;
}

HRESULT Controller::get_AllowExternalDrop(BOOL* out) { return out_bool(external_drop_, out); }

HRESULT Controller::put_AllowExternalDrop(BOOL value) {
  if (HRESULT hr = check("put_AllowExternalDrop"); FAILED(hr)) return hr;
  external_drop_ = value != FALSE;
  return S_OK;
}

}  // namespace webview2_double
