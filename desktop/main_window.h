#pragma once
// Window "main" and the set-up step: squaring the outer frame, bringing the window back, and
// close requests, which are refused and announced to the page. Main thread only.

#include <optional>
#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace mirvel::desktop {

inline constexpr std::string_view kCloseRequested = "mirvel://close-requested";

// The client-area size that makes the frame square; nullopt when nothing is to change.
std::optional<shell::Size> squared_inner_size(shell::Size outer, shell::Size inner);

// The set-up step: the tray icon first, then the squaring of window "main".
Status setup_app(shell::App& app);

// Builds the tray menu and icon; fails with "иконка приложения не найдена" without an icon.
Status setup_tray(shell::App& app);

// Only a left click's release shows the window; the menu on right release is the shell's.
void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event);
// "open" shows the window, "quit" ends the program with status 0, other ids nothing.
void on_tray_menu_event(shell::App& app, const std::string& item_id);

// Shows, unminimizes and focuses window "main", each attempted.
void show_main_window(shell::App& app);

// Refuses every close request (the shell keeps the window) and emits kCloseRequested.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent event);
void window_event_shim(shell::App& app, shell::Window& window, shell::WindowEvent event);

}  // namespace mirvel::desktop
