// The shell over GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on the main thread;
// other threads reach it through App::post.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <chrono>

#include "core/subscription.h"
#include "shell/http_facility.h"
#include "shell/http_scope.h"
#include "shell/page_assets.h"
#include "shell/page_scripts.h"
#include "shell/serial_worker.h"
#include "shell/shell.h"
#include "shell/test_control.h"
#include "shell/tray_backend.h"
#include "shell/web_helpers.h"
#include "shell/web_process_crashes.h"

namespace mirvel::shell {
namespace {

constexpr const char* kScheme = "mirvel";
constexpr const char* kOrigin = "mirvel://localhost";
constexpr const char* kOwnPages = "mirvel://localhost/";

using nlohmann::json;

// False for null, which WebKit reports for a view that has loaded nothing yet.
bool own_address(const char* uri) { return uri && g_str_has_prefix(uri, kOwnPages); }

// A GPU the web engine can draw with: a render node this user may open.
bool gpu_render_node() {
  // The error code keeps a missing or unreadable folder from throwing; the loop then sees no
  // entries and the answer is false.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().rfind("renderD", 0) == 0 && access(e.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// 32 random bytes as hex; the process ends when the system has no randomness to give.
std::string bridge_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "mirvel: no randomness for the page bridge\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first, two digits for each byte: 0xA7 gives "a7", so the token is 64 characters
  // long.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// ASCII letters, digits, "-", "/", ":" and "_", at least one of them. Listening and emitting share
// this check, so a name nobody could listen to is refused when emitted too, rather than silently
// reaching no one.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Takes ownership: the message is copied out before the error is freed, and the pointer must not
// be used afterwards. Null gives "unknown error".
std::string take_error(GError* err) {
  std::string m = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

class GtkShell;

// One top-level window holding one web view. The GTK and WebKit signals carry a raw pointer to
// this object, so it must keep its address and stay alive until destroy() has taken the widgets
// down. The handlers check what arrives and hand it on to the shell, which holds the state that
// windows share.
class GtkWindowHandle final : public Window {
public:
  GtkWindowHandle(GtkShell* shell, const WindowSettings& settings);
  ~GtkWindowHandle() override = default;

  const std::string& label() const override { return label_; }
  // Device pixels, frame included. GDK answers in logical pixels, so they are multiplied by the
  // scale factor: 800x600 at scale 2 is reported as 1600x1200. Before the window is realised there
  // is no GdkWindow to ask.
  Result<Size> outer_size() const override {
    GdkWindow* g = gtk_widget_get_window(window_);
    if (!g) return Error("the window is not realised");
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    int s = gtk_widget_get_scale_factor(window_);
    return Size{uint32_t(r.width * s), uint32_t(r.height * s)};
  }
  // The web view's own allocation, without the frame, in device pixels like outer_size. It has a
  // meaning once the view is realised, hence the error before that.
  Result<Size> inner_size() const override {
    if (!gtk_widget_get_realized(GTK_WIDGET(view_))) return Error("the web view is not realised");
    int s = gtk_widget_get_scale_factor(window_);
    return Size{uint32_t(gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * s),
                uint32_t(gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * s)};
  }
  Status set_size(Size inner) override {
    int s = gtk_widget_get_scale_factor(window_);
    // The reverse of inner_size: device pixels to GTK's logical ones, rounded down, so 801 at
    // scale 2 becomes 400. A size that rounds to 0 (1 at scale 2) or turns negative as an int is
    // refused below.
    int w = int(inner.width) / s, h = int(inner.height) / s;
    if (w <= 0 || h <= 0) return Error("size out of range");
    // A window that cannot be resized takes its content's requested size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    // Needed beside the size request for a resizable window, where the request is merely a lower
    // bound.
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return ok_status();
  }
  Status show() override {
    gtk_widget_show(window_);
    return ok_status();
  }
  Status unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return ok_status();
  }
  Status set_focus() override {
    gtk_window_present(GTK_WINDOW(window_));
    return ok_status();
  }
  Status hide() override {
    gtk_widget_hide(window_);
    return ok_status();
  }
  Status load(std::string_view url) override {
    // The copy supplies the terminating zero that a string_view does not promise. Loading goes on
    // after the return, so the status says nothing about whether the page arrived.
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return ok_status();
  }
  // Starts the script and returns; with no callback given, neither its value nor an exception in
  // it comes back. The length is passed along, so the view needs no terminating zero.
  Status run_script(std::string_view script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return ok_status();
  }

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Loaded by run() at the start and again by page_process_ended after a crash.
  const std::string& start_url() const { return start_url_; }
  // At the end only: nothing may use this window afterwards.
  void destroy() {
    // Destroying the window destroys the web view inside it, so both pointers are cleared
    // together. The null test makes a second call harmless.
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  // True while the web view shows the program's own page.
  bool shows_own_page() const { return own_address(webkit_web_view_get_uri(view_)); }

private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  // Not owned: the shell owns its windows and must outlive them.
  GtkShell* shell_;
  std::string label_;
  std::string start_url_;
  // Held by the internals script of this view's main frame only; see kInternalsScript.
  std::string bridge_token_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The application object. prepare() sets up folders, the web context and the style; run() creates
// the windows, turns the main loop and takes everything down again. A page's call goes from
// on_message to page_call, then either to facility_call on the main thread or to the command
// worker, and its answer comes back through post(). The listener list, tray and windows have no
// lock and belong to the main thread.
class GtkShell final : public Shell, public App, public TestControlTarget {
public:
  GtkShell(ShellConfig config, AppContext context) : config_(std::move(config)), context_(std::move(context)) {}

  Status prepare();
  int run() override;

  // Null when no window has the label. The pointer stays owned by windows_, so callers must not
  // keep it past the end of the shell.
  Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  Status build_tray(TrayIconSettings settings) override {
    if (tray_) return Error("the tray icon exists already");
    // Stored before the build, because the menu callback below looks the settings up at each click
    // instead of holding a copy.
    tray_settings_ = std::move(settings);
    std::string folder = std::string(g_get_user_runtime_dir()) + "/" + context_.app.identifier;
    tray_ = appindicator_tray(folder);
    Status s = tray_->build(*tray_settings_, [this](const std::string& id) {
      if (tray_settings_ && tray_settings_->on_menu) tray_settings_->on_menu(*this, id);
    });
    if (!s) {
      // Both go back to empty after a failure, so a later call can try again and tray_state()
      // reports no icon.
      tray_.reset();
      tray_settings_.reset();
    }
    return s;
  }
  // Runs the callback of each listener registered for the event, in the order they were
  // registered. The payload goes into the script as it stands, so it must already be valid JSON
  // text. No listener is no error.
  Status emit(std::string_view event, std::string_view payload_json) override {
    std::string name(event);
    if (!valid_event_name(name)) return Error("invalid event name " + name);
    for (const Listener& l : listeners_) {
      if (l.event != name) continue;
      // For handler 7, listener 3 and event "tick" with payload 5 this reads runCallback(7,
      // {event: "tick", id: 3, payload: 5}). The leading test skips a document in which the bridge
      // object does not exist.
      std::string script = "window.mirvelShell && window.mirvelShell.runCallback(" + std::to_string(l.handler) +
                           ", {event: " + json(name).dump() + ", id: " + std::to_string(l.id) +
                           ", payload: " + std::string(payload_json) + "});";
      (void)l.window->run_script(script);
    }
    return ok_status();
  }
  // Goes through post() so that any thread may call it. run() returns this status once the main
  // loop has stopped and the teardown is done; when called twice, the later status stands.
  void exit(int status) override {
    post([this, status] {
      exit_status_ = status;
      gtk_main_quit();
    });
  }
  void post(std::function<void()> task) override {
    // Work that arrives while the shell ends would find its windows gone.
    auto* t = new std::function<void()>([this, task = std::move(task)] {
      // Read when the task runs, not when it is posted, so work queued before the end is dropped
      // as well.
      if (!ending_) task();
    });
    // On a thread that already owns the main context the task runs at once, before post() returns;
    // from elsewhere it is queued. Callers must therefore be ready for both. The function lives on
    // the heap because it can outlast this call, and the last argument deletes it after the run.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  const AppContext& context() const override { return context_; }

  void control(const std::string& request, std::function<void(std::string)> done) override;

  // The page's process of `w` ended without being asked to: the page comes back, or, when it
  // keeps dying, the person is told where the log is.
  void page_process_ended(GtkWindowHandle& w, const std::string& why);

  // The handlers alone decide what a close does. With none configured the window simply stays,
  // because on_delete has already stopped GTK's own handling.
  void close_requested(GtkWindowHandle& w) {
    for (auto& handler : config_.window_event_handlers) handler(*this, w, WindowEvent::CloseRequested);
  }
  WebKitWebContext* web_context() const { return web_context_; }
  // A call from a page, `m` its parsed object (token checked); `reply` is answered exactly once,
  // on the main thread.
  // `js` is the context the message came in, where its answer is made.
  void page_call(GtkWindowHandle& w, const json& m, JSCContext* js, WebKitScriptMessageReply* reply);

private:
  using Answer = std::function<void(bool ok, std::string json)>;
  void facility_call(GtkWindowHandle& w, const std::string& op, const json& args, const CommandGrant& grant,
                     Answer answer);
  void open_dialog(GtkWindowHandle& w, const json& args, Answer answer);
  void http_call(const std::string& op, const json& args, Answer answer);
  std::string tray_state() const;
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean run_setup(gpointer self);
  [[noreturn]] void fatal(const std::string& what);

  // One page callback waiting for an event. `handler` is the number the page knows its callback
  // by, and `window` is a raw pointer, so entries must be removed before their window or page goes
  // away.
  struct Listener {
    uint64_t id;
    std::string event;
    int64_t handler;
    GtkWindowHandle* window;
  };

  ShellConfig config_;
  AppContext context_;
  // A reference of our own, released in end_web_helpers after the views are destroyed.
  WebKitWebContext* web_context_ = nullptr;
  // Held by pointer so that a window keeps its address when the vector grows; signal handlers and
  // listeners refer to it by that address.
  std::vector<std::unique_ptr<GtkWindowHandle>> windows_;
  std::vector<Listener> listeners_;
  // Counts upwards and is not reset when a page reloads, so an id kept by an old page cannot match
  // a listener of the new one.
  uint64_t next_listener_ = 1;
  std::optional<TrayIconSettings> tray_settings_;
  std::unique_ptr<TrayBackend> tray_;
  std::unique_ptr<SerialWorker> commands_;
  std::unique_ptr<HttpFacility> http_;
  // The outer level says whether an answer is waiting, the inner one whether it is a path or a
  // cancelled dialog.
  std::optional<std::optional<std::string>> next_dialog_answer_;  // test builds
  std::vector<std::string> opened_;                                // test builds
  int exit_status_ = 0;
  bool ending_ = false;
  // One count for the whole shell: crashes of different windows add up.
  WebProcessCrashes crashes_;
  bool message_shown_ = false;  // test builds read it
  void end_web_helpers();
};

// Builds from the inside out: bridge script and message handler first, then the view that is
// created with them, then its settings, and the window's own signal last. Nothing is loaded or
// shown here; run() does that once the handlers are connected.
GtkWindowHandle::GtkWindowHandle(GtkShell* shell, const WindowSettings& s)
    : shell_(shell), label_(s.label), start_url_(std::string(kOrigin) + "/" + s.start_page) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), int(s.width), int(s.height));
  gtk_window_set_resizable(GTK_WINDOW(window_), s.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), s.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), !s.taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), s.focusable);
  gtk_window_set_deletable(GTK_WINDOW(window_), s.closable);
  if (s.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (!s.maximisable || !s.minimisable) {
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NORMAL);
  }
  // The style sheet made in prepare() finds the window by this name: label "main" gives
  // "mirvel-main", matched by the rule "#mirvel-main". Change both together.
  gtk_widget_set_name(window_, ("mirvel-" + s.label).c_str());

  // One content manager per web view, so a message names its window.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* own[] = {"mirvel://localhost/*", nullptr};
  // A fresh token for each window, made once and kept across reloads, since the script that holds
  // it stays with the content manager.
  bridge_token_ = bridge_token();
  std::string script(kInternalsScript);
  // The mark has to occur in the script: without it find() returns npos and replace() throws.
  script.replace(script.find(kBridgeTokenMark), kBridgeTokenMark.size(), bridge_token_);
  // Injected at document start, so the bridge exists before the page's own scripts run. The
  // top-frame setting keeps the token out of subframes, and the `own` list keeps it out of
  // documents from other origins.
  WebKitUserScript* internals = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own, nullptr);
  webkit_user_content_manager_add_script(content, internals);
  webkit_user_script_unref(internals);
  // Connected before the handler is registered on the next line, so that no message can arrive
  // with nobody listening. The part after "::" must equal the registered name.
  g_signal_connect(content, "script-message-with-reply-received::mirvelIpc", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "mirvelIpc", nullptr);
  // The context and the content manager are construct-only properties, so they have to be given
  // here and cannot be set on a finished view.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context(),
                                       "user-content-manager", content, nullptr));
  // The view holds its own reference by now; this one was ours from the creation.
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // New windows are refused: the page opens addresses through the opener.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, s.scripts);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Without a GPU the engine composites on its software rasteriser, which costs more CPU and
  // memory than painting without compositing, resting and while the page moves alike.
  if (!gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Bytes of 0 to 255 become GDK's 0.0 to 1.0; 51 gives 0.2.
  GdkRGBA bg{s.background.red / 255.0, s.background.green / 255.0, s.background.blue / 255.0,
             s.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  // A window that cannot be resized shrinks to what its content asks for, so the default size set
  // above would not hold without this request.
  if (!s.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), int(s.width), int(s.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

gboolean GtkWindowHandle::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  w->shell_->close_requested(*w);
  return TRUE;  // the window is never destroyed by a close request
}

void GtkWindowHandle::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  // This text ends up in the log line that page_process_ended writes.
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "сбой"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "не хватило памяти"
                                                                         : "остановлен";
  w->shell_->page_process_ended(*w, why);
}

gboolean GtkWindowHandle::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  // A subframe reaches the same handler, and the view's address says nothing of the frame
  // that sent: only the main frame of our own page holds the token.
  json m;
  // A message that is no string leaves `m` null, and text that does not parse gives a discarded
  // value rather than an exception. Neither is an object, so the token test refuses both.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    m = json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  // The order of the tests matters: the type is known before the token is read as a string,
  // because get() throws on another type.
  const bool from_main_frame = m.is_object() && m.contains("token") && m["token"].is_string() &&
                               m["token"].get<std::string>() == w->bridge_token_;
  if (!from_main_frame) {
    webkit_script_message_reply_return_error_message(reply, "not the program's page");
    return TRUE;
  }
  // The answer may come long after this handler returns, so the reply and the script context are
  // each referenced here. page_call takes both references over and releases them when it sends.
  webkit_script_message_reply_ref(reply);
  w->shell_->page_call(*w, m, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), reply);
  return TRUE;
}

gboolean GtkWindowHandle::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Only the program's own origin; a dropped file or a foreign link never navigates.
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
      // The bare origin is compared on its own because it lacks the slash that own_address
      // requires.
      if (own_address(uri) || g_strcmp0(uri, kOrigin) == 0) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // Decisions about responses stay with WebKit's default handling.
    default:
      return FALSE;
  }
}

// Serves the page's files from the program's own assets. Each path through here finishes the
// request exactly once, with a response or an error; a request left unfinished would keep the page
// waiting.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The handler is registered for the scheme as a whole, so other hosts under it arrive here too
  // and have to be turned away.
  if (!g_str_has_prefix(uri, "mirvel://localhost/") && g_strcmp0(uri, kOrigin) != 0) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = answer_page_request(*shell->context_.assets, shell->context_.app.security_policy, path ? path : "");
  if (!answer) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().joined().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream is read after this function returns, so the bytes move to the heap. The GBytes
  // refers to them without copying and deletes the string when its last reference goes.
  auto* body = new std::string(std::move(answer->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  // Not released below: the response takes the headers over in
  // webkit_uri_scheme_response_set_http_headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  // The policy travels as a header, set when the answer carries one.
  if (answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop our own references; WebKit keeps what it needs until the body has been read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Takes over one reference each to `js` and `reply`, which `send` gives back. So each way out has
// to lead to a single `send`: refusals found here call it directly, later results reach it through
// `answer`.
void GtkShell::page_call(GtkWindowHandle& w, const json& m, JSCContext* js,
                         WebKitScriptMessageReply* reply) {
  // The envelope is always a return value: a refusal stays the value it is (a bare text), where
  // WebKit's own error reply would turn it into an Error object.
  // A context of the UI process's own (jsc_context_new) would stall the web view's scripts.
  auto send = [js, reply](bool ok, const std::string& value_json) {
    // ok with "12" gives {"ok":true,"value":12}; a failure with "\"no\"" gives
    // {"ok":false,"error":"no"}. An empty text becomes null.
    std::string envelope = std::string("{\"ok\":") + (ok ? "true,\"value\":" : "false,\"error\":") +
                           (value_json.empty() ? "null" : value_json) + "}";
    // Handlers deliver their JSON as text, so it is checked once here. Broken text turns into a
    // failure the page can still parse.
    if (!json::accept(envelope)) envelope = R"({"ok":false,"error":"the answer is not JSON"})";
    JSCValue* v = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  // Can be called from the command worker or the transfer thread; post() moves the sending to the
  // main thread, where the script context and the reply may be used.
  Answer answer = [this, send](bool ok, std::string value_json) {
    post([send, ok, value_json = std::move(value_json)] { send(ok, value_json); });
  };
  if (!m.contains("cmd") || !m["cmd"].is_string()) {
    return send(false, json("invalid message").dump());
  }
  std::string name = m["cmd"];
  // Missing arguments, or arguments that are no object, count as an empty object, so handlers can
  // look up keys without checking first.
  json args = m.contains("args") && m["args"].is_object() ? m["args"] : json::object();
  // The decision rests on the access rules, the command's name, the window's label and whether the
  // view shows our own page at this moment. Nothing runs before it.
  Route route = route_call(context_.access, name, w.label(), w.shows_own_page());
  switch (route.kind) {
    case Route::Kind::Refused:
      return send(false, json(route.refusal).dump());
    case Route::Kind::Facility:
      // Stays on the main thread, which the listener list and the GTK dialogs need.
      return facility_call(w, name, args, *route.grant, answer);
    case Route::Kind::Command: {
      // The arguments cross to the worker as text, so the handler does not depend on this
      // function's JSON objects.
      CommandCall call{name, args.dump(), w.label(), nullptr};
      // Shared by all copies of the reply function. The exchange lets the first reply through,
      // from whichever thread, and drops later ones; a second one would use references already
      // released.
      auto once = std::make_shared<std::atomic<bool>>(false);
      call.reply = [answer, once](bool ok, std::string value) {
        if (!once->exchange(true)) answer(ok, std::move(value));
      };
      // Commands run on one worker, away from the main loop, so a slow one does not freeze the
      // window. `call` is moved into the handler, hence the mutable lambda and the separate copy
      // of the name for the message.
      commands_->post([this, call = std::move(call), answer, name]() mutable {
        if (!config_.command_handler || !config_.command_handler(std::move(call), *this)) {
          answer(false, json("command " + name + " not found").dump());
        }
      });
      return;
    }
  }
}

// Runs the shell's built-in operations on the main thread. Arguments are checked by hand and a
// wrong one is answered by name; an operation that matches no branch falls through to the refusal
// at the end.
void GtkShell::facility_call(GtkWindowHandle& w, const std::string& op, const json& args, const CommandGrant&,
                             Answer answer) {
  // The key is tested first because looking up a missing key in a const JSON object is undefined
  // behaviour.
  auto text_arg = [&args](const char* key) -> std::optional<std::string> {
    if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  auto invalid = [&answer, &op](const char* key) {
    answer(false, json("invalid args `" + std::string(key) + "` for command `" + op + "`").dump());
  };
  if (op == "shell:event.listen") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return invalid("event");
    if (!args.contains("handler") || !args["handler"].is_number_integer()) return invalid("handler");
    // This id goes back to the page, which hands it to unlisten as "eventId". It is not the
    // callback's number; that one comes from the page as "handler".
    uint64_t id = next_listener_++;
    listeners_.push_back({id, *event, args["handler"].get<int64_t>(), &w});
    return answer(true, std::to_string(id));
  }
  if (op == "shell:event.unlisten") {
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) return invalid("eventId");
    uint64_t id = args["eventId"];
    // An id that is not in the list removes nothing and is still answered as a success, so
    // unlistening twice is no error.
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
    return answer(true, "null");
  }
  if (op == "shell:event.emit" || op == "shell:event.emitTo") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return invalid("event");
    // A missing payload is sent as null. dump() gives valid JSON text, which emit() relies on.
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    Status s = emit(*event, payload);
    return answer(s.ok(), s.ok() ? "null" : json(s.error().joined()).dump());
  }
  if (op == "shell:opener.openUrl") {
    auto url = text_arg("url");
    if (!url) return invalid("url");
    if (!opener_allows(*url)) return answer(false, json(url_refusal(*url)).dump());
#ifdef MIRVEL_TEST_HOOKS
    // Under test control the address is recorded for the "opened" request instead of starting a
    // browser. The check of the address above still applies.
    if (!config_.environment.value("MIRVEL_TEST_CONTROL").empty()) {
      opened_.push_back(*url);
      return answer(true, "null");
    }
#endif
    GError* err = nullptr;
    // The default browser, through GIO: the address is never handed to a shell.
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
      return answer(false, json("не удалось открыть адрес: " + take_error(err)).dump());
    }
    return answer(true, "null");
  }
  if (op == "shell:dialog.open") return open_dialog(w, args, answer);
  // Without the HTTP facility in the configuration http_ is null, and these operations end in the
  // refusal below like unknown ones.
  if (op.starts_with("shell:http.") && http_) return http_call(op, args, answer);
  answer(false, json(op + " not allowed on window " + w.label()).dump());
}

// The page's fetch, in five steps: open (checks the address, answers the request's id), send
// (answers the head once the body is in), read (the body, base64, then the end), cancel, drop.
void GtkShell::http_call(const std::string& op, const json& args, Answer answer) {
  auto invalid = [&answer, &op](const char* key) {
    answer(false, json("invalid args `" + std::string(key) + "` for command `" + op + "`").dump());
  };
  if (op == "shell:http.open") {
    HttpRequest request;
    if (!args.contains("method") || !args["method"].is_string()) return invalid("method");
    if (!args.contains("url") || !args["url"].is_string()) return invalid("url");
    request.method = args["method"];
    request.url = args["url"];
    // Headers come as an array of [name, value] pairs, not as an object, so a name may repeat and
    // the order is kept.
    if (args.contains("headers")) {
      if (!args["headers"].is_array()) return invalid("headers");
      for (const json& h : args["headers"]) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) return invalid("headers");
        request.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
    }
    // The body travels as base64 because JSON text cannot hold arbitrary bytes. Null counts as no
    // body; text that does not decode is refused.
    if (args.contains("body") && !args["body"].is_null()) {
      if (!args["body"].is_string()) return invalid("body");
      auto body = decode_base64(args["body"].get<std::string>(), Base64Padding::required);
      if (!body) return invalid("body");
      request.body = std::move(*body);
    }
    // The id returned here is the "rid" that the other four operations ask for.
    auto id = http_->open(std::move(request));
    if (!id) return answer(false, json(id.error().joined()).dump());
    return answer(true, std::to_string(*id));
  }
  if (!args.contains("rid") || !args["rid"].is_number_unsigned()) return invalid("rid");
  uint64_t rid = args["rid"];
  if (op == "shell:http.send") {
    // Runs on the facility's transfer thread; `answer` takes it onto the main loop.
    return http_->send(rid, [answer](Result<HttpResponseHead> head) {
      if (!head) return answer(false, json(head.error().joined()).dump());
      // Pairs again, such as ["content-type","text/html"], so repeated response headers survive.
      json headers = json::array();
      for (const auto& [name, value] : head->headers) headers.push_back({name, value});
      answer(true, json{{"status", head->status}, {"statusText", head->status_text}, {"headers", headers},
                        {"url", head->url}}
                       .dump());
    });
  }
  if (op == "shell:http.read") {
    auto chunk = http_->read(rid);
    if (!chunk) return answer(false, json(chunk.error().joined()).dump());
    // An empty optional is the end of the body. The page calls read again until it gets done:
    // true.
    if (!*chunk) return answer(true, json{{"done", true}}.dump());
    return answer(true, json{{"done", false}, {"data", encode_base64(**chunk)}}.dump());
  }
  if (op == "shell:http.cancel") {
    // Cancel and drop return nothing to report, so the page gets null for both.
    http_->cancel(rid);
    return answer(true, "null");
  }
  if (op == "shell:http.drop") {
    http_->drop(rid);
    return answer(true, "null");
  }
  answer(false, json(op + " is no operation of the HTTP facility").dump());
}

// Shows the system's file chooser and returns at once; the answer follows when the person
// responds. Path and cancel are both successes, the latter with null.
void GtkShell::open_dialog(GtkWindowHandle& w, const json& args, Answer answer) {
  json options = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
#ifdef MIRVEL_TEST_HOOKS
  if (next_dialog_answer_) {
    // A prepared answer serves one dialog: it is taken out before use, so the next call shows a
    // real chooser unless the test sets another.
    auto path = *next_dialog_answer_;
    next_dialog_answer_.reset();
    return answer(true, path ? json(*path).dump() : "null");
  }
#endif
  std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : "";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w.widget()),
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const json& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const json& e : f["extensions"]) {
          if (!e.is_string()) continue;
          std::string ext = e;
          // GTK's patterns are case-sensitive; Windows' extensions are not.
          gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
          gtk_file_filter_add_pattern(filter, ("*." + std::string(g_ascii_strup(ext.c_str(), -1))).c_str());
        }
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  // Outlives this call on the heap. The response handler takes it into a unique_ptr, and so frees
  // it on its way out.
  auto* pending = new Answer(std::move(answer));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                     std::string result = "null";
                     // Other responses, such as cancelling or closing the dialog, leave the result
                     // at null.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (path) result = json(std::string(path)).dump();
                       g_free(path);
                     }
                     (*a)(true, result);
                     // Gives up the reference from the creation, which kept the chooser alive
                     // while it was shown.
                     g_object_unref(d);
                   }),
                   pending);
  // Shown without a nested loop; the answer comes with the response.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Modal, so the parent window takes no input until the person has answered.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The icon's settings as JSON for the test control, "null" without an icon. The image is reported
// as [width, height] and not by its pixels.
std::string GtkShell::tray_state() const {
  if (!tray_settings_) return "null";
  json items = json::array();
  for (const MenuItem& m : tray_settings_->menu) items.push_back({{"id", m.id}, {"caption", m.caption}, {"enabled", m.enabled}});
  return json{{"id", tray_settings_->id},
              {"tooltip", tray_settings_->tooltip},
              {"menu", items},
              {"menuOnLeftClick", tray_settings_->menu_on_left_click},
              {"image", {tray_settings_->image.width, tray_settings_->image.height}}}
      .dump();
}

// Does what has to exist before the first window: private folders, the command worker, the HTTP
// facility, the web context with its scheme, the style sheet and the default icon. GTK must be
// initialised by then, since the settings and the screen are asked for here.
Status GtkShell::prepare() {
  namespace fs = std::filesystem;
  fs::path local = fs::path(g_get_user_data_dir()) / context_.app.identifier;
  fs::path data = local / "webview" / "data", cache = local / "webview" / "cache";
  // Parents come before children, and each level is limited to its owner. Errors of both calls are
  // dropped, so a folder that could not be made does not stop the start.
  for (const fs::path& p : {local, local / "webview", data, cache}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    fs::permissions(p, fs::perms::owner_all, ec);
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  commands_ = std::make_unique<SerialWorker>();
  // Without the facility in the configuration http_ stays null, and facility_call refuses the
  // page's HTTP operations.
  if (std::find(config_.facilities.begin(), config_.facilities.end(), Facility::Http) != config_.facilities.end()) {
    HttpSettings http = config_.http;
    http.cookie_file = (local / ".cookies").string();
#ifdef MIRVEL_TEST_HOOKS
    // Test builds only: a throw-away root and a local server standing in for the API host.
    if (auto ca = config_.environment.value("MIRVEL_TEST_API_CA"); !ca.empty()) http.extra_ca_file = ca;
    if (auto to = config_.environment.value("MIRVEL_TEST_API_CONNECT_TO"); !to.empty()) http.connect_to = to;
#endif
    http_ = std::make_unique<HttpFacility>(std::move(http));
  }

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  // The cache model with the least caching; the page's files come from the program itself.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to happen before run() loads the first page, which already uses this scheme. The raw
  // `this` means the shell must outlive the context.
  webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Without this WebKit would treat the page as an insecure origin and withhold features reserved
  // for secure ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkCssProvider* css = gtk_css_provider_new();
  std::string rules;
  // One rule for each window, matched by the widget name set in GtkWindowHandle. It colours the
  // window itself, behind the web view, which gets the same colour in its constructor.
  for (const WindowSettings& w : context_.app.windows) {
    char colour[64];
    std::snprintf(colour, sizeof colour, "rgba(%u,%u,%u,%.3f)", w.background.red, w.background.green,
                  w.background.blue, w.background.alpha / 255.0);
    rules += "#mirvel-" + w.label + " { background-color: " + colour + "; }\n";
  }
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // The pixbuf below reads width * height * 4 bytes, so an icon whose data has another length is
  // left out: 32x32 needs exactly 4096. The cast makes the product a size_t before it can overflow
  // 32 bits.
  if (context_.default_icon && context_.default_icon->rgba.size() ==
                                   size_t(context_.default_icon->width) * context_.default_icon->height * 4) {
    const Icon& icon = *context_.default_icon;
    // The pixels are not copied, so the icon in context_ must stay in place and unchanged for as
    // long as GTK uses the pixbuf.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                  int(icon.height), int(icon.width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  return ok_status();
}

// Ends the process on the spot with status 101. _Exit runs no destructors and flushes no streams,
// which is why stderr is flushed by hand first.
void GtkShell::fatal(const std::string& what) {
  std::fprintf(stderr, "mirvel-desktop: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Runs once from the main loop, after the windows exist, so the step may look them up by label.
// Its failure ends the program.
gboolean GtkShell::run_setup(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->config_.setup) {
    Status s = shell->config_.setup(*shell);
    if (!s) shell->fatal("the set-up step failed: " + s.error().joined());
  }
  return G_SOURCE_REMOVE;
}

int GtkShell::run() {
  // Windows are created in the order of the configuration, and the page starts loading even in a
  // window that stays hidden.
  for (const WindowSettings& s : context_.app.windows) {
    auto w = std::make_unique<GtkWindowHandle>(this, s);
    (void)w->load(w->start_url());
    if (s.visible) gtk_widget_show_all(w->widget());
    if (s.visible && s.focused) gtk_window_present(GTK_WINDOW(w->widget()));
    windows_.push_back(std::move(w));
  }
#ifdef MIRVEL_TEST_HOOKS
  if (auto path = config_.environment.value("MIRVEL_TEST_CONTROL"); !path.empty()) {
    Status s = start_test_control(*this, path);
    if (!s) fatal(s.error().joined());
  }
#endif
  // Idle priority: after the first layout, so the set-up step reads real sizes.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_setup, this, nullptr);
  // Blocks until the task posted by exit() calls gtk_main_quit. The lines below run in a fixed
  // order: icon and windows disappear first, so the person sees the program end while the web
  // engine is still being waited for.
  gtk_main();
  if (tray_) tray_->remove();
  for (auto& w : windows_) gtk_widget_hide(w->widget());
  // The process ends right after; a command still running must not hold the exit up.
  (void)commands_.release();
  end_web_helpers();
  // Zero unless exit() set another status.
  return exit_status_;
}

// Called when a web view loses its process. The crash counter chooses between loading the page
// again, giving up with a message, and just a log line.
void GtkShell::page_process_ended(GtkWindowHandle& w, const std::string& why) {
  // Closing the views at the end can end their processes too; that is no crash to react to.
  if (ending_) return;
  auto log = [this](const std::string& line) {
    if (config_.log_line) config_.log_line(line);
  };
  const std::string what = "окно " + w.label() + ": процесс страницы завершился (" + why + ")";
  // The page that listened is gone; the new one registers its own listeners.
  std::erase_if(listeners_, [&w](const Listener& l) { return l.window == &w; });
  switch (crashes_.crashed(std::chrono::steady_clock::now())) {
    // Goes back to the window's start page, not to the address the old page last showed.
    case WebProcessCrashes::Answer::Reload:
      log(what + ", страница загружается заново");
      (void)w.load(w.start_url());
      return;
    case WebProcessCrashes::Answer::GiveUp: {
      log(what + " больше " + std::to_string(WebProcessCrashes::kMostCrashes) +
          " раз за минуту, страница больше не загружается");
      std::string text = "Окно Mirvel не может показать свою страницу: она снова и снова закрывается с ошибкой.\n"
                         "Подключение при этом работает как прежде.\n\nПодробности в журнале:\n" +
                         config_.log_file;
      // The text is passed through "%s" because GTK takes this argument as a format, and a percent
      // sign in the log's path would otherwise be read as one.
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.widget()), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                 GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), "Mirvel");
      // Shown without a nested loop: the tray and the commands keep working behind it.
      g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
      gtk_widget_show(dialog);
      // Reported as "pageGivenUp" by the test control's "window" request.
      message_shown_ = true;
      return;
    }
    case WebProcessCrashes::Answer::Nothing:
      log(what);
      return;
  }
}

void GtkShell::end_web_helpers() {
  // The engine's network process writes the page's local storage out when its connection to us
  // closes, after we have gone unless we wait: a next start that follows at once would then read
  // the storage without the last writes. So close the views and the context and wait, bounded.
  ending_ = true;
  // Entries point at windows whose views are destroyed next. ending_ is already set, so tasks
  // posted earlier do nothing while the loop below turns the main context.
  listeners_.clear();
  for (auto& w : windows_) w->destroy();
  // After the views, which use the context; with both gone the engine's helper processes can close
  // down.
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
  // Five seconds at most, by the monotonic clock, so a change of the system time neither cuts the
  // wait short nor stretches it.
  gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (web_helpers_running() && g_get_monotonic_time() < deadline) {
    // Handles whatever is ready without blocking, because the engine's own teardown needs the main
    // loop, which has stopped by now.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Ten milliseconds between looks, so waiting does not occupy a processor.
    g_usleep(10 * 1000);
  }
}

// Answers one JSON request of the test control: {"op": ..., "window": ...} in, {"ok": true,
// "value": ...} or {"ok": false, "error": ...} out. Apart from "eval", whose answer comes when the
// script has finished, `done` is called before the return. It touches GTK and so belongs on the
// main thread.
void GtkShell::control(const std::string& request, std::function<void(std::string)> done) {
  auto fail = [&done](const std::string& why) { done(json{{"ok", false}, {"error", why}}.dump()); };
  if (ending_) return fail("the program is ending");
  json r = json::parse(request, nullptr, false);
  if (!r.is_object() || !r.contains("op") || !r["op"].is_string()) return fail("bad request");
  std::string op = r["op"];
  std::string label = r.value("window", std::string("main"));
  // windows_ holds nothing but GtkWindowHandle, so the cast is right, and null stays null.
  // Operations that need a window test it themselves, the others ignore it.
  auto* w = static_cast<GtkWindowHandle*>(window(label));
  if (op == "eval") {
    if (!w) return fail("no window " + label);
    std::string js = r.value("js", std::string());
    // `done` moves to the heap because the script finishes after this function has returned; the
    // callback below frees it on both of its ways out.
    auto* cb = new std::function<void(std::string)>(std::move(done));
    // The text runs as the body of an async function, so it needs a return to yield a value, as in
    // "return 1 + 1", and a promise it returns is awaited.
    webkit_web_view_call_async_javascript_function(
        w->view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (!v) {
            (*cb)(json{{"ok", false}, {"error", take_error(err)}}.dump());
            return;
          }
          json value = nullptr;
          // Undefined has no JSON form, so it is reported as null.
          if (!jsc_value_is_undefined(v)) {
            char* text = jsc_value_to_json(v, 0);
            if (text) value = json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(v);
          (*cb)(json{{"ok", true}, {"value", value}}.dump());
        },
        cb);
    return;
  }
  if (op == "close") {
    if (!w) return fail("no window " + label);
    // Sends the window a delete event, as its close button would. That goes through on_delete, so
    // the configured handlers run and the window is not destroyed.
    gtk_window_close(GTK_WINDOW(w->widget()));
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  if (op == "window") {
    if (!w) return fail("no window " + label);
    json state;
    GdkWindow* g = gtk_widget_get_window(w->widget());
    state["visible"] = bool(gtk_widget_get_visible(w->widget()));
    state["mapped"] = bool(gtk_widget_get_mapped(w->widget()));
    // A window that was not shown yet may have no GdkWindow; it then counts as not iconified.
    state["iconified"] = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    state["title"] = gtk_window_get_title(GTK_WINDOW(w->widget()));
    state["resizable"] = bool(gtk_window_get_resizable(GTK_WINDOW(w->widget())));
    state["uri"] = webkit_web_view_get_uri(w->view()) ? webkit_web_view_get_uri(w->view()) : "";
    state["pageGivenUp"] = message_shown_;
    // "inner" and "outer" are left out when the size cannot be told, so a reader must expect them
    // to be missing.
    if (auto s = w->inner_size()) state["inner"] = {s->width, s->height};
    if (auto s = w->outer_size()) state["outer"] = {s->width, s->height};
    return done(json{{"ok", true}, {"value", state}}.dump());
  }
  if (op == "tray") return done(json{{"ok", true}, {"value", json::parse(tray_state())}}.dump());
  if (op == "tray-event") {
    if (!tray_settings_) return fail("no tray icon");
    // With "menu" the request stands for choosing that menu entry; otherwise it describes a mouse
    // event on the icon.
    if (r.contains("menu")) {
      if (tray_settings_->on_menu) tray_settings_->on_menu(*this, r.value("menu", std::string()));
    } else {
      static const std::map<std::string, TrayEvent::Kind> kinds = {{"click", TrayEvent::Kind::Click},
          {"double-click", TrayEvent::Kind::DoubleClick}, {"enter", TrayEvent::Kind::Enter},
          {"move", TrayEvent::Kind::Move}, {"leave", TrayEvent::Kind::Leave}};
      static const std::map<std::string, TrayEvent::Button> buttons = {
          {"left", TrayEvent::Button::Left}, {"right", TrayEvent::Button::Right}, {"middle", TrayEvent::Button::Middle}};
      auto k = kinds.find(r.value("kind", std::string()));
      // The button may be omitted and is then the left one, while the kind is required: an absent
      // one gives "", which is not in the table.
      auto b = buttons.find(r.value("button", std::string("left")));
      if (k == kinds.end() || b == buttons.end()) return fail("bad tray event");
      // "up" is the default, and any other text counts as down.
      TrayEvent e{k->second, b->second, r.value("state", std::string("up")) == "up" ? TrayEvent::State::Up : TrayEvent::State::Down};
      if (tray_settings_->on_icon) tray_settings_->on_icon(*this, e);
    }
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  if (op == "dialog-answer") {
    // Without a path the inner optional is empty but the outer one is set, so the next dialog
    // answers as if it was cancelled instead of being shown.
    next_dialog_answer_ = r.contains("path") && r["path"].is_string() ? std::optional<std::string>(r["path"].get<std::string>())
                                                                     : std::optional<std::string>();
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  if (op == "opened") return done(json{{"ok", true}, {"value", opened_}}.dump());
  if (op == "minimize") {
    if (!w) return fail("no window " + label);
    gtk_window_iconify(GTK_WINDOW(w->widget()));
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  if (op == "exit") {
    // Quitting merely tells the main loop to stop once control returns to it, so the answer on the
    // next line is still given.
    exit(r.value("status", 0));
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  fail("unknown op " + op);
}

class GtkBackend final : public ShellBackend {
public:
  // Checks first what the shell cannot do without, then builds and prepares it. The caller gets a
  // shell that is ready for run(), or the reason there is none.
  Result<std::unique_ptr<Shell>> build(ShellConfig config, AppContext context) override {
    if (!context.assets) return Error("the context has no page");
    // Returns false without a display, where gtk_init would end the process. It has to come before
    // prepare(), which already uses GTK's settings and screen.
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
    auto shell = std::make_unique<GtkShell>(std::move(config), std::move(context));
    Status s = shell->prepare();
    if (!s) return std::move(s).error();
    return std::unique_ptr<Shell>(std::move(shell));
  }
};

}  // namespace

std::unique_ptr<ShellBackend> gtk_shell_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace mirvel::shell
