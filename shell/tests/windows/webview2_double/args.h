/*
 * Objects here carry an event's data to a handler through COM getters and keep the answers it
 * writes back, which plain accessors such as cancelled(), response() or state() then give to the
 * double's own code. Objects come from make with one reference; getters hand out further
 * references through copy_to and text copies through out_string. Args that derive from Deferrable
 * let a handler answer late: call the handlers first, then pass the step that reads the answer to
 * then(), which posts it now or on Complete. Header collections are shared live, while iterators
 * walk copies. Only Deferral locks its state, so reads and writes of the other objects must not
 * overlap.
 */
#pragma once
// The objects the double hands to the program's handlers: event arguments, requests, responses
// and their headers, deferrals.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/tests/windows/webview2_double/com.h"
#include "shell/tests/windows/webview2_double/runtime.h"
#include <webview2_stubs.h>

namespace webview2_double {

// An out parameter of a plain value.
template <class T>
HRESULT out_value(T value, T* out) {
  // T is deduced from both arguments, so the value must have exactly the type that out points to,
  // or the call does not compile. On a null out nothing is written.
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// A handler may take a deferral and complete it later (from any thread); what comes after the
// event then waits for that.
class Deferral final : public Object<Stub_ICoreWebView2Deferral> {
public:
  // Complete and then may come in either order and from different threads. Whichever comes second
  // posts the continuation, so it is posted once: Complete posts it if then has stored it,
  // otherwise then finds completed_ set and posts it itself.
  HRESULT STDMETHODCALLTYPE Complete() override {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      // A second Complete fails here, before it can touch next_, which the first call has already
      // moved from.
      if (completed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      completed_ = true;
      // Moving the continuation out also frees the Deferral from whatever it captured. If it
      // captured the args object, the args and the Deferral keep each other alive until this
      // point, so a deferral that is never completed keeps both.
      next = std::move(next_);
    }
    // Posted after the lock is released, so the mutex is not held while other code runs. next is
    // empty when Complete came before then.
    if (next) post(std::move(next));
    return S_OK;
  }
  // Holds a single continuation: a second call before Complete would replace the first. Call it
  // once per event.
  void then(std::function<void()> next) {
    {
      std::lock_guard lock(mutex_);
      if (!completed_) {
        next_ = std::move(next);
        return;
      }
    }
    post(std::move(next));
  }

private:
  // Guards completed_ and next_ together. Testing one and changing the other must happen under one
  // lock, or a Complete on another thread could slip between them and the continuation would be
  // lost.
  std::mutex mutex_;
  bool completed_ = false;
  std::function<void()> next_;
};

// Event arguments that offer GetDeferral.
class Deferrable {
public:
  // A plain method rather than an override, because this class is not a COM object. Each args
  // class that derives from it forwards its own GetDeferral here.
  HRESULT take_deferral(ICoreWebView2Deferral** out) {
    if (!out) return E_POINTER;
    // Made on first request and then reused, so two handlers that both ask get the same object.
    // The first Complete lets the event go on, and the second handler's Complete gets
    // ERROR_INVALID_STATE.
    if (!deferral_) deferral_ = make<Deferral>();
    return copy_to(deferral_, out);
  }
  // Runs `next` later: at once when no deferral was taken, else when it is completed.
  void then(std::function<void()> next) {
    // Call this after the handlers have returned. With no deferral taken by then, next is posted
    // straight away, and a deferral taken later holds nothing back.
    if (deferral_) deferral_->then(std::move(next));
    else post(std::move(next));
  }

private:
  // Null until a handler asks for a deferral. The handler holds its own reference, so it can still
  // call Complete after the args object is gone.
  Ref<Deferral> deferral_;
};

struct Header {
  std::string name;
  std::string value;
};

// Walks its own copy of the headers, so changes to the collection during the walk neither show up
// nor invalidate it. It starts on the first header, so a caller reads before the first MoveNext.
class HeaderIterator final : public Object<Stub_ICoreWebView2HttpHeadersCollectionIterator> {
public:
  explicit HeaderIterator(std::vector<Header> headers) : headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (!name || !value) return E_POINTER;
    // at_ equal to the size means past the end, which is also the state of an empty list from the
    // start. The check must come before the indexing below.
    if (at_ >= headers_.size()) return static_cast<HRESULT>(0x8000000BL);  // E_BOUNDS
    HRESULT hr = out_string(headers_[at_].name, name);
    if (FAILED(hr)) return hr;
    return out_string(headers_[at_].value, value);
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override { return out_bool(at_ < headers_.size(), has); }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    // at_ stops at the size and never passes it. With two headers the first MoveNext gives at_ 1
    // and true, the second gives 2 and false, and further calls stay at 2 and false.
    if (at_ < headers_.size()) ++at_;
    return out_bool(at_ < headers_.size(), has_next);
  }

private:
  std::vector<Header> headers_;
  size_t at_ = 0;
};

// Header names compare without case, as HTTP's do.
bool same_name(std::string_view a, std::string_view b);
// Returns copies, so the result can be handed to an iterator that outlives the collection.
std::vector<Header> matching(const std::vector<Header>& headers, LPCWSTR name);

template <class Stub>
class Headers : public Object<Stub> {
public:
  // Public, so the double's own code can fill and read it without going through COM calls. One
  // name may occur several times.
  std::vector<Header> list;

  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    auto found = matching(list, name);
    // A missing header is an error here and value is left unwritten, whereas GetHeaders succeeds
    // with an iterator that has nothing in it.
    if (found.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return out_string(found.front().value, value);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
    // The new iterator has one reference, copy_to adds a second, and the temporary Ref drops one
    // at the end of the statement, leaving the caller with the only one. If out is null, the
    // iterator is destroyed here.
    return copy_to(make<HeaderIterator>(matching(list, name)), out);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    return out_bool(!matching(list, name).empty(), value);
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    return copy_to(make<HeaderIterator>(list), out);
  }
};

class RequestHeaders final : public Headers<Stub_ICoreWebView2HttpRequestHeaders> {
public:
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    // Removing first makes this a replace. With "accept: a" and "Accept: b" in the list, setting
    // "ACCEPT" to "c" leaves one entry, at the end of the list and in the new spelling.
    RemoveHeader(name);
    list.push_back({utf8(name), utf8(value)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    std::string n = utf8(name);
    std::erase_if(list, [&](const Header& h) { return same_name(h.name, n); });
    // Removing a name that is not in the list also succeeds, which SetHeader relies on for new
    // names.
    return S_OK;
  }
};

class ResponseHeaders final : public Headers<Stub_ICoreWebView2HttpResponseHeaders> {
public:
  // Adds without looking for the same name, so repeated headers such as Set-Cookie stay separate
  // entries.
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    list.push_back({utf8(name), utf8(value)});
    return S_OK;
  }
  // Lines of the text given to CreateWebResourceResponse that were not "Name: value".
  std::vector<std::string> malformed;
};

class Response final : public Object<Stub_ICoreWebView2WebResourceResponse> {
public:
  Response(IStream* content, int status, std::string reason, Ref<ResponseHeaders> headers)
      : content_(Ref<IStream>::share(content)), status_(status), reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  // Hands out the stream itself, not a copy, so all holders share one read position. Whoever reads
  // it must seek back before it can be read again from the start. With no content this gives null
  // and S_OK.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return copy_to(content_, out); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override { content_ = Ref<IStream>::share(content); return S_OK; }
  // The live collection: a header appended through it after the response was created becomes part
  // of this response.
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override { return copy_to(headers_, out); }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { if (!out) return E_POINTER; *out = status_; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override { status_ = status; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return out_string(reason_, out); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override { reason_ = utf8(reason); return S_OK; }

  // The record line of this response: status, reason, headers, the body's digest and size.
  Json describe(const std::string& uri) const;

private:
  Ref<IStream> content_;
  int status_;
  std::string reason_;
  Ref<ResponseHeaders> headers_;
};

class Request final : public Object<Stub_ICoreWebView2WebResourceRequest> {
public:
  explicit Request(std::string uri) : uri_(std::move(uri)), headers_(make<RequestHeaders>()) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override { uri_ = utf8(uri); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return out_string(method_, out); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override { method_ = utf8(method); return S_OK; }
  // Requests have no body here: this gives null with S_OK, and put_Content accepts a stream
  // without keeping it.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { if (!out) return E_POINTER; *out = nullptr; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override { return copy_to(headers_, out); }

private:
  std::string uri_;
  std::string method_ = "GET";
  Ref<RequestHeaders> headers_;
};

// The response stays null until a handler sets one, and the last one set wins. Setting null takes
// an earlier response back.
class ResourceRequestedArgs final : public Object<Stub_ICoreWebView2WebResourceRequestedEventArgs2>, public Deferrable {
public:
  ResourceRequestedArgs(std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(make<Request>(std::move(uri))), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override { return copy_to(request_, out); }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override { return copy_to(response_, out); }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Ref<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return take_deferral(out); }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    if (!out) return E_POINTER;
    *out = context_;
    return S_OK;
  }
  // The same answer for every request, whatever context_ says.
  HRESULT STDMETHODCALLTYPE get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) override {
    if (!out) return E_POINTER;
    *out = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    return S_OK;
  }
  // Read this in the step given to then(). Read any earlier, it misses a response that a handler
  // sets while it holds a deferral.
  Ref<ICoreWebView2WebResourceResponse> response() const { return response_; }

private:
  Ref<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  Ref<ICoreWebView2WebResourceResponse> response_;
};

// Has no deferral, so the decision to cancel must be made before the handler returns, and
// cancelled() can be read right after the handlers have run.
class NavigationStartingArgs final : public Object<Stub_ICoreWebView2NavigationStartingEventArgs3> {
public:
  NavigationStartingArgs(std::string uri, bool user, uint64_t id, bool reload)
      : uri_(std::move(uri)), user_(user), id_(id), reload_(reload), headers_(make<RequestHeaders>()) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out_bool(user_, out); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return out_bool(false, out); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override { return copy_to(headers_, out); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return out_bool(cancel_, out); }
  // Any nonzero BOOL counts as true, so 2 cancels as well. A later handler can undo the cancel by
  // passing FALSE.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override { cancel_ = cancel != FALSE; return S_OK; }
  // WebView2 programs use this id to match the events of one navigation, so the same value must go
  // into the content loading and completed args.
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { if (!out) return E_POINTER; *out = id_; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AdditionalAllowedFrameAncestors(LPWSTR* out) override { return out_string("", out); }
  // Accepted but not stored, so the getter above still gives an empty string afterwards.
  HRESULT STDMETHODCALLTYPE put_AdditionalAllowedFrameAncestors(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* out) override {
    if (!out) return E_POINTER;
    *out = reload_ ? COREWEBVIEW2_NAVIGATION_KIND_RELOAD : COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }

private:
  std::string uri_;
  bool user_;
  uint64_t id_;
  bool reload_;
  Ref<RequestHeaders> headers_;
  bool cancel_ = false;
};

class NavigationCompletedArgs final : public Object<Stub_ICoreWebView2NavigationCompletedEventArgs2> {
public:
  // The values are stored as given and not checked against each other. The creator must pass a
  // success flag, error and status that fit together.
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS error, uint64_t id, int status)
      : success_(success), error_(error), id_(id), status_(status) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return out_bool(success_, out); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override { if (!out) return E_POINTER; *out = error_; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { if (!out) return E_POINTER; *out = id_; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* out) override { if (!out) return E_POINTER; *out = status_; return S_OK; }

private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS error_;
  uint64_t id_;
  int status_;
};

class ContentLoadingArgs final : public Object<Stub_ICoreWebView2ContentLoadingEventArgs> {
public:
  explicit ContentLoadingArgs(uint64_t id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override { return out_bool(false, out); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return out_value(UINT64(id_), out); }

private:
  uint64_t id_;
};

class BrowserExitedArgs final : public Object<Stub_ICoreWebView2BrowserProcessExitedEventArgs> {
public:
  // The exit is always reported as a failure, never as a normal shutdown.
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) override {
    return out_value(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED, out);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    // This is the id of the process the code itself runs in, so a handler must not wait for that
    // process to end. The cast is needed because DWORD and UINT32 are different types and
    // out_value would not compile.
    return out_value(static_cast<UINT32>(GetCurrentProcessId()), out);
  }
};

// The creator supplies both forms and nothing here checks that they agree. For the string hi, the
// JSON is "hi" with its quotes and text is hi without them; for {"a":1}, text is unset.
class MessageArgs final : public Object<Stub_ICoreWebView2WebMessageReceivedEventArgs2> {
public:
  // `text` is set when the message is a string (TryGetWebMessageAsString gives it).
  MessageArgs(std::string source, std::string json, std::optional<std::string> text)
      : source_(std::move(source)), json_(std::move(json)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return out_string(source_, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return out_string(json_, out); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    // Tests whether text was set, not whether it is empty, so an empty string message still
    // succeeds. On failure out is nulled, so a caller that frees it anyway does no harm.
    if (!text_) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    return out_string(*text_, out);
  }

private:
  std::string source_;
  std::string json_;
  std::optional<std::string> text_;
};

class ProcessFailedArgs final : public Object<Stub_ICoreWebView2ProcessFailedEventArgs3> {
public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override { if (!out) return E_POINTER; *out = kind_; return S_OK; }
  // Derived from the kind, so the two cannot disagree: an unresponsive renderer gives
  // UNRESPONSIVE, and any other kind, such as an exited browser process, gives CRASHED.
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* out) override {
    if (!out) return E_POINTER;
    *out = kind_ == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
        ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    return S_OK;
  }
  // Fixed at 1 for every kind, including an unresponsive renderer.
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* out) override { if (!out) return E_POINTER; *out = 1; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* out) override { return out_string("", out); }
  HRESULT STDMETHODCALLTYPE get_FailureSourceModulePath(LPWSTR* out) override { return out_string("", out); }

private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// The window and the handled flag are independent: supplying a window does not set handled, nor
// the reverse. Since both may be set during a deferral, read handled() and has_window() in the
// step given to then().
class NewWindowArgs final : public Object<Stub_ICoreWebView2NewWindowRequestedEventArgs3>, public Deferrable {
public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override { window_ = Ref<ICoreWebView2>::share(view); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override { return copy_to(window_, out); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override { handled_ = handled != FALSE; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out_bool(handled_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out_bool(true, out); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return take_deferral(out); }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override { return out_string("", out); }
  bool handled() const { return handled_; }
  bool has_window() const { return static_cast<bool>(window_); }

private:
  std::string uri_;
  Ref<ICoreWebView2> window_;
  bool handled_ = false;
};

// Stores the handler's decision without acting on it. state() is final only once any deferral is
// complete, so read it in the step given to then().
class PermissionArgs final : public Object<Stub_ICoreWebView2PermissionRequestedEventArgs3>, public Deferrable {
public:
  PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind) : uri_(std::move(uri)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override { if (!out) return E_POINTER; *out = kind_; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return out_bool(true, out); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override { if (!out) return E_POINTER; *out = state_; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override { state_ = state; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return take_deferral(out); }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out_bool(handled_, out); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override { handled_ = handled != FALSE; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* out) override { return out_bool(saves_, out); }
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL saves) override { saves_ = saves != FALSE; return S_OK; }
  COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

private:
  std::string uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  // Still DEFAULT after the event if no handler made a decision, which differs from an explicit
  // allow or deny.
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  bool handled_ = false;
  bool saves_ = true;
};

// A separate counted object, so a handler can keep it after the args are released. Apart from the
// URI, its answers are fixed.
class Download final : public Object<Stub_ICoreWebView2DownloadOperation> {
public:
  explicit Download(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_string(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* out) override { return out_string("application/octet-stream", out); }
  HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* out) override { return out_string("attachment", out); }

private:
  std::string uri_;
};

// Records whether to cancel, where to save and whether the handler deals with the download itself.
// Nothing is written to disk here.
class DownloadArgs final : public Object<Stub_ICoreWebView2DownloadStartingEventArgs>, public Deferrable {
public:
  explicit DownloadArgs(std::string uri) : download_(make<Download>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override { return copy_to(download_, out); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return out_bool(cancel_, out); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override { cancel_ = cancel != FALSE; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override { return out_string(path_, out); }
  // Stored as given with no check of the path. A null becomes an empty string through utf8 rather
  // than restoring the default.
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override { path_ = utf8(path); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return out_bool(handled_, out); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override { handled_ = handled != FALSE; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return take_deferral(out); }
  bool cancelled() const { return cancel_; }
  bool handled() const { return handled_; }

private:
  Ref<Download> download_;
  bool cancel_ = false;
  bool handled_ = false;
  // A ready default, so a handler that reads the path before setting one gets a full file path. It
  // does not depend on the URI, so every download starts with the same one.
  std::string path_ = "C:\\users\\Public\\Downloads\\download";
};

}  // namespace webview2_double
