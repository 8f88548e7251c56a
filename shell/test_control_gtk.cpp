/*
 * Takes JSON requests from a Unix socket on the GLib main loop and carries them out on the GTK
 * shell. Each accepted client gets a Connection, for which read_next and on_line take turns: the
 * next line is read only once the answer to the last one is written. GtkTestControl sits on both
 * sides, as the target of requests and as the page's facilities, so what a request stores (a
 * dialog answer) the page's call uses up, and what the page opens a request can list.
 * adopt_test_session_env stands apart and uses no socket.
 */
#include "shell/test_control.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "shell/test_control_gtk.h"
#include "shell/window_gtk.h"

namespace mirvel::shell {
namespace {

using nlohmann::json;

// The control's answers, and the page's facilities as a test sees them.
class GtkTestControl final : public TestControlTarget, public PageFacilities {
public:
  GtkTestControl(GtkShellUnderTest& shell, std::unique_ptr<PageFacilities> real)
      : shell_(shell), real_(std::move(real)) {}

  void control(const std::string& request, std::function<void(std::string)> done) override;

  void open_url(Window&, const std::string& url, PageAnswer answer) override {
    opened_.push_back(url);
    answer(true, "null");
  }
  void open_file(Window& window, const FileDialogOptions& options, PageAnswer answer) override {
    if (!next_dialog_answer_) return real_->open_file(window, options, std::move(answer));
    // Copied out before the reset destroys it. One stored answer serves one dialog; the next goes
    // to the real one unless a test sets another.
    auto path = *next_dialog_answer_;
    next_dialog_answer_.reset();
    answer(true, path ? json(*path).dump() : "null");
  }

private:
  json tray_state() const;

  GtkShellUnderTest& shell_;
  std::unique_ptr<PageFacilities> real_;
  // The outer optional says whether a test set an answer, the inner one what it is: outer empty
  // asks the real dialog, outer set with inner empty is a cancel (the page gets null), both set is
  // a path.
  std::optional<std::optional<std::string>> next_dialog_answer_;
  std::vector<std::string> opened_;
};

// Takes over `err` and frees it, so the caller must not touch it afterwards.
std::string take_error(GError* err) {
  std::string m = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

// One client of the socket: its requests are answered in order, one at a time.
struct Connection {
  TestControlTarget* target;
  // Holds a reference of its own, released together with `in` when reading ends.
  GSocketConnection* socket;
  GDataInputStream* in;
};

void read_next(Connection* c);

void on_line(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize len = 0;
  char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), res, &len, nullptr);
  // Null means the end of the stream or a read error, and both end the client. Nothing else holds
  // `c` at this point, since no read is pending and the last answer has been given.
  if (!line) {
    g_object_unref(c->in);
    g_object_unref(c->socket);
    delete c;
    return;
  }
  std::string request(line, len);
  g_free(line);
  // The answer callback must run exactly once: without it the client's next line is never read and
  // `c` is never freed, and a second run would start a read while one is pending.
  c->target->control(request, [c](std::string answer) {
    answer += '\n';
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket));
    // Returns only when the whole answer is written or the write failed, so answers cannot
    // overtake each other.
    g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
    read_next(c);
  });
}

void read_next(Connection* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
  // The signal only lends the socket for the length of the handler, so the connection takes a
  // reference to keep it open.
  auto* c = new Connection{static_cast<TestControlTarget*>(data), G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
  read_next(c);
  return TRUE;
}

json GtkTestControl::tray_state() const {
  const TrayIconSettings* tray = shell_.tray_settings();
  if (!tray) return nullptr;
  json items = json::array();
  for (const MenuItem& m : tray->menu) items.push_back({{"id", m.id}, {"caption", m.caption}, {"enabled", m.enabled}});
  return json{{"id", tray->id},
              {"tooltip", tray->tooltip},
              {"menu", items},
              {"menuOnLeftClick", tray->menu_on_left_click},
              {"image", {tray->image.width, tray->image.height}}};
}

void GtkTestControl::control(const std::string& request, std::function<void(std::string)> done) {
  // Holds `done` by reference, so it must not be called once `done` has been moved away, as "eval"
  // does below.
  auto fail = [&done](const std::string& why) { done(json{{"ok", false}, {"error", why}}.dump()); };
  if (shell_.ending()) return fail("the program is ending");
  // With exceptions turned off, text that does not parse gives a discarded value, which is no
  // object and so falls under "bad request" too.
  json r = json::parse(request, nullptr, false);
  if (!r.is_object() || !r.contains("op") || !r["op"].is_string()) return fail("bad request");
  std::string op = r["op"];
  std::string label = r.value("window", std::string("main"));
  GtkWindowHandle* w = shell_.gtk_window(label);
  if (op == "eval") {
    if (!w) return fail("no window " + label);
    std::string js = r.value("js", std::string());
    // The C callback carries a single pointer, so `done` moves to the heap; the unique_ptr in the
    // callback takes it back and frees it whether the script succeeds or fails.
    auto* cb = new std::function<void(std::string)>(std::move(done));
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
          // Undefined has no JSON form and stays null. Other results are parsed back from their
          // JSON text so that they nest in the answer: a script returning 2 gives
          // {"ok":true,"value":2}, not the string "2".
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
    // Only asks for the close, so the window may still exist when the client reads the answer.
    gtk_window_close(GTK_WINDOW(w->widget()));
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  if (op == "window") {
    if (!w) return fail("no window " + label);
    json state;
    // Null until the widget is realized; "iconified" is then false.
    GdkWindow* g = gtk_widget_get_window(w->widget());
    // gboolean is an int, and without the conversion the answer would hold 1 or 0 in place of true
    // or false.
    state["visible"] = bool(gtk_widget_get_visible(w->widget()));
    state["mapped"] = bool(gtk_widget_get_mapped(w->widget()));
    state["iconified"] = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    state["title"] = gtk_window_get_title(GTK_WINDOW(w->widget()));
    state["resizable"] = bool(gtk_window_get_resizable(GTK_WINDOW(w->widget())));
    // The URI is null before the view has loaded anything, and a string cannot be built from a
    // null pointer.
    state["uri"] = webkit_web_view_get_uri(w->view()) ? webkit_web_view_get_uri(w->view()) : "";
    state["pageGivenUp"] = shell_.page_given_up();
    // A size is written as an array, 800 by 600 as [800,600]; when it cannot be read, its key is
    // absent.
    if (auto s = w->inner_size()) state["inner"] = {s->width, s->height};
    if (auto s = w->outer_size()) state["outer"] = {s->width, s->height};
    return done(json{{"ok", true}, {"value", state}}.dump());
  }
  if (op == "bridge-token") {
    if (!w) return fail("no window " + label);
    const BridgeTokens& t = w->bridge_tokens();
    return done(json{{"ok", true}, {"value", {{"current", t.current()}, {"nextLoad", t.next_load()}}}}.dump());
  }
  if (op == "tray") return done(json{{"ok", true}, {"value", tray_state()}}.dump());
  if (op == "tray-event") {
    const TrayIconSettings* tray = shell_.tray_settings();
    if (!tray) return fail("no tray icon");
    if (r.contains("menu")) {
      if (tray->on_menu) tray->on_menu(shell_.app(), r.value("menu", std::string()));
    } else {
      static const std::map<std::string, TrayEvent::Kind> kinds = {{"click", TrayEvent::Kind::Click},
          {"double-click", TrayEvent::Kind::DoubleClick}, {"enter", TrayEvent::Kind::Enter},
          {"move", TrayEvent::Kind::Move}, {"leave", TrayEvent::Kind::Leave}};
      static const std::map<std::string, TrayEvent::Button> buttons = {
          {"left", TrayEvent::Button::Left}, {"right", TrayEvent::Button::Right}, {"middle", TrayEvent::Button::Middle}};
      // The kind is required, since a missing one looks up "" and finds nothing. The button
      // defaults to left and the state to up, so {"op":"tray-event","kind":"click"} is a left
      // click on release; a state other than "up" counts as down.
      auto k = kinds.find(r.value("kind", std::string()));
      auto b = buttons.find(r.value("button", std::string("left")));
      if (k == kinds.end() || b == buttons.end()) return fail("bad tray event");
      TrayEvent e{k->second, b->second, r.value("state", std::string("up")) == "up" ? TrayEvent::State::Up : TrayEvent::State::Down};
      if (tray->on_icon) tray->on_icon(shell_.app(), e);
    }
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  if (op == "dialog-answer") {
    // Both branches give an inner optional, so the outer one is set even for a cancel. Assigning
    // std::nullopt here would clear the outer one instead and bring up the real dialog.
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
    shell_.app().exit(r.value("status", 0));
    return done(json{{"ok", true}, {"value", nullptr}}.dump());
  }
  fail("unknown op " + op);
}

}  // namespace

Status start_test_control(TestControlTarget& target, const std::string& path) {
  // A socket file left by an earlier run would make the bind fail; when there is none, the failed
  // unlink does no harm.
  unlink(path.c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* err = nullptr;
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  // The listener does not take over the caller's reference, so it is dropped here for success and
  // failure alike.
  g_object_unref(address);
  if (!ok) {
    std::string message = err->message;
    g_error_free(err);
    g_object_unref(service);
    return Error("cannot serve the control socket " + path + ": " + message);
  }
  // `target` is passed as a bare pointer and must outlive the service.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &target);
  g_socket_service_start(service);
  return ok_status();  // the service lives as long as the process
}

platform::ProcessEnvironment adopt_test_session_env(platform::ProcessEnvironment at_entry) {
  if (at_entry.has("MIRVEL_TEST_CONTROL")) return at_entry;
  const std::string root = at_entry.value("MIRVEL_ROOT");
  if (root.empty()) return at_entry;
  std::ifstream in(root + "/" + TEST_SESSION_ENV_FILE);
  std::string line;
  // If the file cannot be opened, the first getline fails and the environment is returned
  // unchanged.
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first "=", so "A=b=c" sets A to "b=c" and "A=" sets it to empty. Lines with no
    // "=" or no name are skipped.
    if (eq == 0 || eq == std::string::npos) continue;
    ::setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
    at_entry.set(line.substr(0, eq), line.substr(eq + 1));
  }
  return at_entry;
}

Result<std::unique_ptr<PageFacilities>> start_gtk_test_control(GtkShellUnderTest& shell, const std::string& path,
                                                               std::unique_ptr<PageFacilities> real) {
  // The socket service keeps a bare pointer to this object, so the caller must hold the returned
  // pointer for as long as the main loop serves clients. Moving the unique_ptr leaves the object's
  // address unchanged.
  auto control = std::make_unique<GtkTestControl>(shell, std::move(real));
  Status s = start_test_control(*control, path);
  // The failure comes before the "incoming" handler is connected, so nothing points to `control`
  // when it is destroyed here, along with `real`.
  if (!s) return std::move(s).error();
  return std::unique_ptr<PageFacilities>(std::move(control));
}

}  // namespace mirvel::shell
