#pragma once
// Window "main" and the set-up step: squaring the outer frame, bringing the window back, and
// close requests, which are refused and announced to the page. Main thread only.

#include <optional>

#include "core/result.h"
#include "shell/shell.h"

namespace mirvel::desktop {

inline constexpr std::string_view kCloseRequested = "mirvel://close-requested";

// The client-area size that makes the frame square; nullopt when nothing is to change.
std::optional<shell::Size> squared_inner_size(shell::Size outer, shell::Size inner);

// The set-up step.
Status setup_app(shell::App& app);

// Shows, unminimizes and focuses window "main", each attempted.
void show_main_window(shell::App& app);

// Refuses every close request (the shell keeps the window) and emits kCloseRequested.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent event);
void window_event_shim(shell::App& app, shell::Window& window, shell::WindowEvent event);

}  // namespace mirvel::desktop
