/*
 * Prepares the tray icon and the main window at set-up and reacts to their events afterwards.
 * setup_tray registers the two tray handlers, which bring the window back or end the program. A
 * close request is only forwarded to the page as an event. The window is looked up by name each
 * time, and a missing one is tolerated.
 */
#include "desktop/main_window.h"

#include <algorithm>

namespace mirvel::desktop {

std::optional<shell::Size> squared_inner_size(shell::Size outer, shell::Size inner) {
  // d is the height the frame adds to the client area and m the side of the wanted square. An
  // outer size of 1000x700 with an inner one of 1000x660 gives d = 40, m = 1000 and a client area
  // of 1000x960, hence a frame 1000 high. The check for m < d keeps the unsigned subtraction from
  // wrapping.
  uint32_t d = outer.height > inner.height ? outer.height - inner.height : 0;
  uint32_t m = std::max(outer.width, inner.width);
  if (m < d) return std::nullopt;
  return shell::Size{inner.width, m - d};
}

Status setup_tray(shell::App& app) {
  shell::TrayIconSettings tray;
  tray.menu = {{"open", "Открыть Mirvel", true}, {"quit", "Выйти", true}};
  tray.id = "mirvel";
  const auto& icon = app.context().default_icon;
  if (!icon) return Error("иконка приложения не найдена");
  tray.image = *icon;
  tray.tooltip = "Mirvel";
  tray.menu_on_left_click = false;
  tray.on_menu = on_tray_menu_event;
  tray.on_icon = on_tray_icon_event;
  return app.build_tray(std::move(tray));
}

void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::TrayEvent::Button::Left &&
      event.state == shell::TrayEvent::State::Up) {
    show_main_window(app);
  }
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == "open") show_main_window(app);
  else if (item_id == "quit") app.exit(0);
}

Status setup_app(shell::App& app) {
  Status tray = setup_tray(app);
  // Only a tray failure fails the set-up; a missing window or unreadable sizes just skip the
  // squaring.
  if (!tray) return tray;
  shell::Window* main = app.window("main");
  if (!main) return ok_status();
  auto outer = main->outer_size();
  auto inner = main->inner_size();
  if (!outer || !inner) return ok_status();
  if (auto size = squared_inner_size(*outer, *inner)) (void)main->set_size(*size);
  return ok_status();
}

void show_main_window(shell::App& app) {
  shell::Window* main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void on_window_event(shell::App& app, shell::Window&, shell::WindowEvent event) {
  if (event != shell::WindowEvent::CloseRequested) return;
  // The shell has already kept the window; the page decides whether to hide it.
  (void)app.emit(kCloseRequested, "null");
}

void window_event_shim(shell::App& app, shell::Window& window, shell::WindowEvent event) {
  on_window_event(app, window, event);
}

}  // namespace mirvel::desktop
