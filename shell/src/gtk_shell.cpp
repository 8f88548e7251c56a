// The shell over GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on the main thread;
// other threads reach it through App::post.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "shell/page_assets.h"
#include "shell/shell.h"
#include "shell/test_control.h"

namespace mirvel::shell {
namespace {

// The scheme appears again inside kOrigin and in the prefix that on_scheme_request tests. All
// three must change together, or the start pages no longer reach the handler.
constexpr const char* kScheme = "mirvel";
constexpr const char* kOrigin = "mirvel://localhost";

// Takes ownership of `err`: the message is copied out before the error is freed, so the caller
// must not touch it afterwards. A null error gives "unknown error".
std::string take_error(GError* err) {
  std::string m = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

class GtkShell;

// One top-level window with a single web view in it. GTK measures in logical pixels while the Size
// values here are device pixels, so each size crossing this class is multiplied or divided by the
// scale factor.
class GtkWindowHandle final : public Window {
public:
  GtkWindowHandle(GtkShell* shell, const WindowSettings& settings);
  ~GtkWindowHandle() override = default;

  const std::string& label() const override { return label_; }
  // Includes the window manager's frame. A frame 400 logical pixels wide at scale factor 2 is
  // reported as 800. Before the window is realised there is no GdkWindow to ask, hence the error.
  Result<Size> outer_size() const override {
    GdkWindow* g = gtk_widget_get_window(window_);
    if (!g) return Error("the window is not realised");
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    int s = gtk_widget_get_scale_factor(window_);
    return Size{uint32_t(r.width * s), uint32_t(r.height * s)};
  }
  Result<Size> inner_size() const override {
    if (!gtk_widget_get_realized(GTK_WIDGET(view_))) return Error("the web view is not realised");
    int s = gtk_widget_get_scale_factor(window_);
    return Size{uint32_t(gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * s),
                uint32_t(gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * s)};
  }
  // The inverse of inner_size, with the fraction dropped: at scale factor 2 a width of 801 becomes
  // 400 logical pixels. A width of 1 becomes 0 and is refused, as GTK needs at least one pixel
  // each way.
  Status set_size(Size inner) override {
    int s = gtk_widget_get_scale_factor(window_);
    int w = int(inner.width) / s, h = int(inner.height) / s;
    if (w <= 0 || h <= 0) return Error("size out of range");
    // A window that cannot be resized takes its content's requested size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    // This moves a resizable window to the new size; for that kind the request above acts only as
    // a lower bound.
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
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return ok_status();
  }
  Status run_script(std::string_view script) override {
    // The length is passed along, so the view need not end in a null byte. With no callback given,
    // the script's result and any exception it throws are dropped.
    webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return ok_status();
  }

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  GtkShell* shell_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Owns the windows and the web context they share. The order is fixed: prepare makes the context,
// run builds the windows on it and then blocks in the GTK loop, and exit ends that loop from a
// posted task.
class GtkShell final : public Shell, public App, public TestControlTarget {
public:
  GtkShell(ShellConfig config, AppContext context) : config_(std::move(config)), context_(std::move(context)) {}

  Status prepare();
  int run() override;

  Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  Status build_tray(TrayIconSettings) override { return Error("the tray is not available"); }
  Status emit(std::string_view, std::string_view) override { return ok_status(); }
  // The status is stored before the loop is told to quit, because run returns exit_status_ once
  // gtk_main is left. Going through post lets a thread other than the main one ask for the end.
  void exit(int status) override {
    post([this, status] {
      exit_status_ = status;
      gtk_main_quit();
    });
  }
  // A caller that already owns the main context, such as code running inside gtk_main, has its
  // task run before post returns. During the loop, a call from another thread queues the task
  // instead. Don't hold a lock here that the task also takes.
  void post(std::function<void()> task) override {
    // GLib carries only a plain pointer, so the task moves to the heap. The destroy callback frees
    // it, not the lambda that runs it, which also covers a source removed before it ran.
    auto* t = new std::function<void()>(std::move(task));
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

  // The handlers run in their configured order and return nothing that is looked at here, so none
  // can stop the ones after it. What becomes of the window is up to them, for instance by calling
  // hide.
  void close_requested(GtkWindowHandle& w) {
    for (auto& handler : config_.window_event_handlers) handler(*this, w, WindowEvent::CloseRequested);
  }
  WebKitWebContext* web_context() const { return web_context_; }

private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean run_setup(gpointer self);
  [[noreturn]] void fatal(const std::string& what);

  ShellConfig config_;
  AppContext context_;
  WebKitWebContext* web_context_ = nullptr;
  // Held by pointer because each window's delete-event signal carries the handle's address, which
  // must stay the same when the vector grows.
  std::vector<std::unique_ptr<GtkWindowHandle>> windows_;
  int exit_status_ = 0;
};

GtkWindowHandle::GtkWindowHandle(GtkShell* shell, const WindowSettings& s) : shell_(shell), label_(s.label) {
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
  // This name is the selector that prepare wrote into the style sheet: label "main" gives the
  // widget name "mirvel-main" and the rule "#mirvel-main". A change on one side alone loses the
  // window's background colour.
  gtk_widget_set_name(window_, ("mirvel-" + s.label).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties. The view takes its own reference to the manager, so the local one is dropped right
  // after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, s.scripts);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // GDK wants channels from 0 to 1, so a channel of 51 becomes 0.2. The view has its own
  // background besides the window's CSS one; both come from the same setting.
  GdkRGBA bg{s.background.red / 255.0, s.background.green / 255.0, s.background.blue / 255.0,
             s.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  if (!s.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), int(s.width), int(s.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

// Reached from the window manager's close button and from the "close" op of control. Returning
// TRUE ends the signal before GTK's default handler, which would destroy the widget that window_
// still points to.
gboolean GtkWindowHandle::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  w->shell_->close_requested(*w);
  return TRUE;  // the window is never destroyed by a close request
}

// Answers each page request for the scheme from the context's assets. Each path out of here must
// finish the request exactly once, with an error or a response, or the page would wait for it
// without end.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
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
  // WebKit may read the body after this function has returned, so the bytes move to a heap string.
  // The GBytes deletes it when its last reference goes.
  auto* body = new std::string(std::move(answer->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  if (answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
  }
  // The response takes over the headers, which is why they are missing from the releases below.
  // The other objects are counted, and those calls drop only the local references.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Must succeed before run, since the window constructor reads web_context_. It also needs GTK
// initialised, as it uses the default settings and the default screen.
Status GtkShell::prepare() {
  namespace fs = std::filesystem;
  fs::path local = fs::path(g_get_user_data_dir()) / context_.app.identifier;
  fs::path data = local / "webview" / "data", cache = local / "webview" / "cache";
  // Parents come before children, and each folder is narrowed to its owner, so other accounts
  // cannot read the page's stored data. The error_code overloads don't throw for a file system
  // error; start-up goes on.
  for (const fs::path& p : {local, local / "webview", data, cache}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    fs::permissions(p, fs::perms::owner_all, ec);
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The callback keeps a bare `this`, so the shell has to stay at one address for as long as the
  // context can serve requests.
  webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Without this WebKit would not treat the pages as a secure context, and web features limited to
  // such contexts would be missing. The next call lets requests to the scheme take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkCssProvider* css = gtk_css_provider_new();
  std::string rules;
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

  // The pixel buffer must hold exactly four bytes per pixel, 4096 for a 32 by 32 icon, or the
  // pixbuf would read past its end. An icon of another length is skipped. The size_t cast keeps
  // the product from wrapping in a narrower type.
  if (context_.default_icon && context_.default_icon->rgba.size() ==
                                   size_t(context_.default_icon->width) * context_.default_icon->height * 4) {
    const Icon& icon = *context_.default_icon;
    // Nothing is copied: the pixbuf reads the pixels inside context_.default_icon, which therefore
    // must not change or go away while the icon is in use.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                  int(icon.height), int(icon.width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  return ok_status();
}

void GtkShell::fatal(const std::string& what) {
  std::fprintf(stderr, "mirvel-desktop: %s\n", what.c_str());
  // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
  // pushed out first.
  std::fflush(stderr);
  std::_Exit(101);
}

// Runs once, inside the loop and with all windows built, so the set-up step can look them up by
// label. If it fails, the process ends with status 101 and run never returns.
gboolean GtkShell::run_setup(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->config_.setup) {
    Status s = shell->config_.setup(*shell);
    if (!s) shell->fatal("the set-up step failed: " + s.error().joined());
  }
  return G_SOURCE_REMOVE;
}

int GtkShell::run() {
  for (const WindowSettings& s : context_.app.windows) {
    auto w = std::make_unique<GtkWindowHandle>(this, s);
    (void)w->load(std::string(kOrigin) + "/" + s.start_page);
    if (s.visible) gtk_widget_show_all(w->widget());
    if (s.visible && s.focused) gtk_window_present(GTK_WINDOW(w->widget()));
    windows_.push_back(std::move(w));
  }
#ifdef MIRVEL_TEST_HOOKS
  if (const char* path = std::getenv("MIRVEL_TEST_CONTROL")) {
    Status s = start_test_control(*this, path);
    if (!s) fatal(s.error().joined());
  }
#endif
  // Idle priority: after the first layout, so the set-up step reads real sizes.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_setup, this, nullptr);
  // Blocks until the task posted by exit calls gtk_main_quit. The windows are hidden straight
  // after, so they leave the screen before the caller starts to tear things down.
  gtk_main();
  for (auto& w : windows_) gtk_widget_hide(w->widget());
  return exit_status_;
}

// Takes one JSON request and answers through `done`: {"ok":true,"value":...} on success,
// {"ok":false,"error":"..."} otherwise. "eval" answers later, from WebKit's callback; the other
// ops answer before this returns.
void GtkShell::control(const std::string& request, std::function<void(std::string)> done) {
  using nlohmann::json;
  // Holds `done` by reference, so it must not be called once "eval" has moved `done` away.
  auto fail = [&done](const std::string& why) { done(json{{"ok", false}, {"error", why}}.dump()); };
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends as "bad request" below.
  json r = json::parse(request, nullptr, false);
  if (!r.is_object() || !r.contains("op") || !r["op"].is_string()) return fail("bad request");
  std::string op = r["op"];
  std::string label = r.value("window", std::string("main"));
  // The cast holds because windows_ contains no other kind of window. An unknown label gives null,
  // which is checked per op since "exit" needs no window.
  auto* w = static_cast<GtkWindowHandle*>(window(label));
  if (op == "eval") {
    if (!w) return fail("no window " + label);
    std::string js = r.value("js", std::string());
    auto* cb = new std::function<void(std::string)>(std::move(done));
    // The text becomes the body of an async function: it needs a `return` to give a value and may
    // use await. "return 1 + 1" answers with the value 2.
    webkit_web_view_call_async_javascript_function(
        w->view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          // Takes back ownership of the heap callback, so both ways out of this lambda free it.
          std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (!v) {
            (*cb)(json{{"ok", false}, {"error", take_error(err)}}.dump());
            return;
          }
          // Stays null for undefined and for values with no JSON form, such as a function.
          json value = nullptr;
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
    gtk_window_close(GTK_WINDOW(w->widget()));
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  if (op == "window") {
    if (!w) return fail("no window " + label);
    json state;
    GdkWindow* g = gtk_widget_get_window(w->widget());
    state["visible"] = bool(gtk_widget_get_visible(w->widget()));
    state["mapped"] = bool(gtk_widget_get_mapped(w->widget()));
    // An unrealised window has no GdkWindow and counts as not iconified.
    state["iconified"] = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    state["title"] = gtk_window_get_title(GTK_WINDOW(w->widget()));
    state["resizable"] = bool(gtk_window_get_resizable(GTK_WINDOW(w->widget())));
    state["uri"] = webkit_web_view_get_uri(w->view()) ? webkit_web_view_get_uri(w->view()) : "";
    // Sizes are two-element arrays in device pixels, such as [800,600]. The key is left out while
    // the size cannot be read.
    if (auto s = w->inner_size()) state["inner"] = {s->width, s->height};
    if (auto s = w->outer_size()) state["outer"] = {s->width, s->height};
    return done(json{{"ok", true}, {"value", state}}.dump());
  }
  if (op == "exit") {
    exit(r.value("status", 0));
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  fail("unknown op " + op);
}

class GtkBackend final : public ShellBackend {
public:
  Result<std::unique_ptr<Shell>> build(ShellConfig config, AppContext context) override {
    if (!context.assets) return Error("the context has no page");
    // Unlike gtk_init, this returns false instead of ending the process when there is no display,
    // so the caller gets an Error. It has to come before prepare.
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
