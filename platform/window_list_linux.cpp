#include "platform/processes_linux.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/unicode_text.h"

namespace mirvel::platform {

namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
}

std::vector<xcb_window_t> window_list(xcb_get_property_reply_t* r) {
  std::vector<xcb_window_t> out;
  if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32) return out;
  int n = xcb_get_property_value_length(r) / 4;
  const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
  out.assign(w, w + n);
  return out;
}

// One connection, kept between calls: setting up a connection costs the X server far more than
// the few requests of a listing do. It is opened again when DISPLAY changes or it fails.
class SharedConnection {
public:
  ~SharedConnection() = delete;  // lives as long as the process

  static SharedConnection& get() {
    static SharedConnection* shared = new SharedConnection;
    return *shared;
  }

  std::mutex& mutex() { return mu_; }

  // The connection and the root window for `display`; null when there is none. Call with the
  // mutex held.
  xcb_connection_t* connect(const std::string& display, xcb_window_t* root) {
    if (c_ && (display != display_ || xcb_connection_has_error(c_))) drop();
    if (!c_) {
      int screen_no = 0;
      xcb_connection_t* c = xcb_connect(display.c_str(), &screen_no);
      if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
      }
      xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
      for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
      if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
      }
      c_ = c;
      root_ = it.data->root;
      display_ = display;
    }
    *root = root_;
    return c_;
  }

  void drop() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }

private:
  SharedConnection() = default;
  std::mutex mu_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::string display_;
};

std::optional<std::vector<TopLevelWindow>> list_windows(xcb_connection_t* c, xcb_window_t root);

}  // namespace

std::vector<TopLevelWindow> top_level_windows(const std::string& display) {
  if (display.empty()) return {};
  SharedConnection& shared = SharedConnection::get();
  std::lock_guard lock(shared.mutex());
  // A kept connection may have lost its server (a new one can serve the same display since):
  // one more try on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    xcb_window_t root = 0;
    xcb_connection_t* c = shared.connect(display, &root);
    if (!c) return {};
    if (auto windows = list_windows(c, root)) return std::move(*windows);
    shared.drop();
  }
  return {};
}

namespace {

// Nothing when the connection fails on the way.
std::optional<std::vector<TopLevelWindow>> list_windows(xcb_connection_t* c, xcb_window_t root) {
  // Every request goes out before any reply is awaited: a few round trips in all.
  const char* names[] = {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",
                         "_NET_WM_NAME", "UTF8_STRING"};
  xcb_intern_atom_cookie_t atom_cookies[5];
  for (int i = 0; i < 5; ++i) {
    atom_cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
  }
  xcb_atom_t atoms[5] = {};
  bool failed = false;
  for (int i = 0; i < 5; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, atom_cookies[i], nullptr));
    if (!r) {
      failed = true;
    } else {
      atoms[i] = r->atom;
    }
  }
  if (failed || xcb_connection_has_error(c)) return std::nullopt;
  const xcb_atom_t client_list = atoms[0], stacking = atoms[1], wm_pid = atoms[2],
                   wm_name = atoms[3], utf8 = atoms[4];

  constexpr uint32_t kMaxLongs = 1u << 20;
  auto stacking_cookie = xcb_get_property(c, 0, root, stacking, XCB_ATOM_WINDOW, 0, kMaxLongs);
  auto list_cookie = xcb_get_property(c, 0, root, client_list, XCB_ATOM_WINDOW, 0, kMaxLongs);
  auto stacking_reply = property(c, stacking_cookie);
  auto list_reply = property(c, list_cookie);

  // The stacking list runs from the bottom up.
  std::vector<xcb_window_t> windows = window_list(stacking_reply.get());
  if (!windows.empty()) {
    std::reverse(windows.begin(), windows.end());
  } else {
    windows = window_list(list_reply.get());
  }

  struct Cookies {
    xcb_get_property_cookie_t pid, name, transient;
  };
  std::vector<Cookies> cookies;
  cookies.reserve(windows.size());
  for (xcb_window_t w : windows) {
    cookies.push_back({xcb_get_property(c, 0, w, wm_pid, XCB_ATOM_CARDINAL, 0, 1),
                       xcb_get_property(c, 0, w, wm_name, utf8, 0, kMaxLongs),
                       xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1)});
  }

  // A window that vanished meanwhile answers with errors, so its properties read as absent.
  std::vector<TopLevelWindow> out;
  out.reserve(windows.size());
  for (const auto& ck : cookies) {
    TopLevelWindow win;
    if (auto r = property(c, ck.pid); r && r->type == XCB_ATOM_CARDINAL && r->format == 32 &&
                                      xcb_get_property_value_length(r.get()) >= 4) {
      std::memcpy(&win.pid, xcb_get_property_value(r.get()), 4);
    }
    if (auto r = property(c, ck.name); r && r->type == utf8 && r->format == 8) {
      win.title = utf8_lossy(std::string_view(static_cast<const char*>(xcb_get_property_value(r.get())),
                                              static_cast<size_t>(xcb_get_property_value_length(r.get()))));
    }
    if (auto r = property(c, ck.transient); r && r->type == XCB_ATOM_WINDOW &&
                                            xcb_get_property_value_length(r.get()) >= 4) {
      win.owned = true;
    }
    out.push_back(std::move(win));
  }
  if (xcb_connection_has_error(c)) return std::nullopt;
  return out;
}

}  // namespace

}  // namespace mirvel::platform
