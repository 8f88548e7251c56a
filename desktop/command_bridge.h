#pragma once
// The shell's command handler: each call of a program command from the page becomes an
// Invocation for dispatch_command. Runs on the shell's command thread; hide_window and the
// exit request are carried to the main thread.

#include <string>

#include "platform/env.h"
#include "shell/shell.h"

namespace mirvel::desktop {

shell::CommandHandler command_handler(platform::Env& env, std::string download_root_pem);

}  // namespace mirvel::desktop
