/*
 * Opens its own connection to an X display and from there warps the pointer or takes the keyboard
 * focus. Both actions need a connection that ok() has confirmed.
 */
#include "harness/other_x_client.h"

#include <X11/Xlib.h>

namespace mirvel::testing {

struct OtherXClient::Connection {
  Display* display = nullptr;
  Window window = 0;
  int nudge = 0;
};

OtherXClient::OtherXClient(const std::string& display) : c_(std::make_unique<Connection>()) {
  c_->display = XOpenDisplay(display.c_str());
}

OtherXClient::~OtherXClient() {
  if (!c_->display) return;
  if (c_->window) XDestroyWindow(c_->display, c_->window);
  XCloseDisplay(c_->display);
}

bool OtherXClient::ok() const { return c_->display != nullptr; }

void OtherXClient::move_pointer() {
  Display* d = c_->display;
  // The toggle alternates between 8 and 0, so on a screen 1280 wide x is 648, then 640.
  int x = XDisplayWidth(d, 0) / 2 + (c_->nudge ^= 8), y = XDisplayHeight(d, 0) / 2;
  XWarpPointer(d, None, XRootWindow(d, 0), 0, 0, 0, 0, x, y);
  // Returns once the server has handled the warp, so the caller can look for its effect.
  XSync(d, False);
}

void OtherXClient::take_focus() {
  Display* d = c_->display;
  if (!c_->window) {
    XSetWindowAttributes a{};
    // Keeps the window manager from framing, placing or holding back this window.
    a.override_redirect = True;
    a.event_mask = StructureNotifyMask;
    c_->window = XCreateWindow(d, XRootWindow(d, 0), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, c_->window);
    // Focus goes only to a window that is shown.
    XEvent e;
    do XWindowEvent(d, c_->window, StructureNotifyMask, &e);
    while (e.type != MapNotify);
  }
  XSetInputFocus(d, c_->window, RevertToParent, CurrentTime);
  XSync(d, False);
}

}  // namespace mirvel::testing
