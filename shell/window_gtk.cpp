// The GTK shell's window and its web view.

#include "shell/window_gtk.h"

#include <unistd.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/sha256.h"
#include "shell/page_calls.h"
#include "shell/window_placement.h"

namespace mirvel::shell {
namespace {


constexpr const char* kOwnPages = "mirvel://localhost/";

// A GPU the web engine can draw with: a render node this user may open.
bool gpu_render_node() {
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
  return digest_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

bool own_page_address(const char* uri) { return uri && g_str_has_prefix(uri, kOwnPages); }

Result<Size> GtkWindowHandle::outer_size() const {
  GdkWindow* g = gtk_widget_get_window(window_);
  if (!g) return Error("the window is not realised");
  GdkRectangle r;
  gdk_window_get_frame_extents(g, &r);
  int s = gtk_widget_get_scale_factor(window_);
  return Size{uint32_t(r.width * s), uint32_t(r.height * s)};
}

Result<Size> GtkWindowHandle::inner_size() const {
  if (!gtk_widget_get_realized(GTK_WIDGET(view_))) return Error("the web view is not realised");
  int s = gtk_widget_get_scale_factor(window_);
  return Size{uint32_t(gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * s),
              uint32_t(gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * s)};
}

Status GtkWindowHandle::set_size(Size inner) {
  int s = gtk_widget_get_scale_factor(window_);
  int w = int(inner.width) / s, h = int(inner.height) / s;
  if (w <= 0 || h <= 0) return Error("size out of range");
  // A window that cannot be resized takes its content's requested size, or its default size
  // while that is larger.
  gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return ok_status();
}

Status GtkWindowHandle::show() {
  gtk_widget_show(window_);
  return ok_status();
}

Status GtkWindowHandle::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok_status();
}

Status GtkWindowHandle::set_focus() {
  gtk_window_present(GTK_WINDOW(window_));
  return ok_status();
}

Status GtkWindowHandle::hide() {
  gtk_widget_hide(window_);
  return ok_status();
}

Status GtkWindowHandle::load(std::string_view url) {
  webkit_web_view_load_uri(view_, std::string(url).c_str());
  return ok_status();
}

Status GtkWindowHandle::run_script(std::string_view script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return ok_status();
}

void GtkWindowHandle::destroy() {
  if (monitors_changed_) g_signal_handler_disconnect(gtk_widget_get_screen(window_), monitors_changed_);
  monitors_changed_ = 0;
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  if (internals_) webkit_user_script_unref(internals_);
  internals_ = nullptr;
}

void GtkWindowHandle::put_internals(const std::string& token) {
  static const char* const own[] = {"mirvel://localhost/*", nullptr};
  std::string script = bridge_internals_script(BridgeTransport::WebKitMessageHandler, kPageOrigin, token);
  WebKitUserScript* next = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own, nullptr);
  if (internals_) {
    webkit_user_content_manager_remove_script(content_, internals_);
    webkit_user_script_unref(internals_);
  }
  webkit_user_content_manager_add_script(content_, next);
  internals_ = next;
}

GtkWindowHandle::GtkWindowHandle(GtkWindowOwner& owner, WebKitWebContext* web_context, const WindowSettings& s)
    : owner_(owner), label_(s.label), start_url_(std::string(kPageOrigin) + "/" + s.start_page), tokens_(bridge_token) {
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
  gtk_widget_set_name(window_, ("mirvel-" + s.label).c_str());

  // One content manager per web view, so a message names its window.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  content_ = content;
  put_internals(tokens_.next_load());
  g_signal_connect(content, "script-message-with-reply-received::mirvelIpc", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "mirvelIpc", nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // New windows are refused: the page opens addresses through the opener.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, s.scripts);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A document brought back from the page cache would hold the token of a load long gone.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without a GPU the engine composites on its software rasteriser, which costs more CPU and
  // memory than painting without compositing, resting and while the page moves alike.
  if (!gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA bg{s.background.red / 255.0, s.background.green / 255.0, s.background.blue / 255.0,
             s.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  wanted_width_ = int(s.width);
  wanted_height_ = int(s.height);
  if (!s.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), int(s.width), int(s.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  if (!s.resizable) {
    // The frame's size is known once the window manager has framed it, and the monitor once the
    // window is on one: each move and resize tells both.
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_configure), this);
    monitors_changed_ =
        g_signal_connect(gtk_widget_get_screen(window_), "monitors-changed", G_CALLBACK(on_monitors_changed), this);
    fit_to_monitor();
  }
}

gboolean GtkWindowHandle::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowHandle*>(self)->fit_to_monitor();
  return FALSE;
}

void GtkWindowHandle::on_monitors_changed(GdkScreen*, gpointer self) {
  static_cast<GtkWindowHandle*>(self)->fit_to_monitor();
}

void GtkWindowHandle::fit_to_monitor() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* g = gtk_widget_get_window(window_);
  // A hidden window keeps its size until it is shown again; without its frame its shape is not
  // known.
  if (g && !gtk_widget_get_mapped(window_)) return;
  GdkMonitor* monitor = g ? gdk_display_get_monitor_at_window(display, g) : nullptr;
  if (!monitor) {
    // Not shown yet: it opens centred on the monitor the pointer is on.
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The window holds only the web view, so the frame's margins are the frame less the window.
  FrameMargins margins;
  bool square_frame = false;
  if (g) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    margins = {frame.width - gdk_window_get_width(g), frame.height - gdk_window_get_height(g)};
    // A frame nearer square than the opening shape (a square client) is kept square.
    square_frame = 2 * std::abs(frame.height - frame.width) < std::abs(margins.height - margins.width);
  }
  PixelSize target = fitted_client({wanted_width_, wanted_height_}, margins,
                                   {area.x, area.y, area.x + area.width, area.y + area.height}, square_frame);
  int width = 0, height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(view_), &width, &height);
  if (width == target.width && height == target.height) return;
  gtk_widget_set_size_request(GTK_WIDGET(view_), target.width, target.height);
  // A window that cannot be resized opens at its default size, and keeps it while that is
  // larger than what it holds.
  gtk_window_set_default_size(GTK_WINDOW(window_), target.width, target.height);
  gtk_window_resize(GTK_WINDOW(window_), target.width, target.height);
}

gboolean GtkWindowHandle::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  w->owner_.close_requested(*w);
  return TRUE;  // the window is never destroyed by a close request
}

void GtkWindowHandle::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  w->put_internals(w->tokens_.page_gone());
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "сбой"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "не хватило памяти"
                                                                         : "остановлен";
  w->owner_.page_process_ended(*w, why);
}

void GtkWindowHandle::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // The web process made the new document with the script in place at its commit, before this
  // arrives here; the script of the next load can change now.
  auto* w = static_cast<GtkWindowHandle*>(self);
  if (own_page_address(webkit_web_view_get_uri(view))) w->put_internals(w->tokens_.committed());
  else w->put_internals(w->tokens_.page_gone());
  // Before any message of the new document: those come from its scripts, after the commit.
  w->owner_.document_replaced(*w);
}

gboolean GtkWindowHandle::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  // A subframe reaches the same handler, and the view's address says nothing of the frame
  // that sent: only the main frame of the current document of our own page holds the token.
  PageMessage m;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (auto parsed = json::parse(text ? text : "")) {
      m = std::make_shared<const json::Document>(std::move(parsed).value());
    }
    g_free(text);
  }
  if (!m || !w->tokens_.answers(m->root())) {
    webkit_script_message_reply_return_error_message(reply, "not the program's page");
    return TRUE;
  }
  // The answer is made in the context the message came in: a context of the UI process's own
  // (jsc_context_new) would stall the web view's scripts.
  webkit_script_message_reply_ref(reply);
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  w->owner_.page_call(*w, std::move(m), [js, reply](bool ok, const std::string& value_json) {
    JSCValue* v = jsc_value_new_string(js, page_answer_envelope(ok, value_json).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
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
      if (own_page_address(uri) || g_strcmp0(uri, kPageOrigin) == 0) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace mirvel::shell
