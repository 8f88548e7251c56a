#pragma once
// Starting a program the way the Windows shell does (ShellExecuteW): a verb, a file, one
// parameter text and a window mode, answered with the shell's numbers. Here the program gets
// its arguments directly, never through a command interpreter, in a session of its own, and is
// not waited for ("runas" excepted, below). Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace mirvel::platform {

enum class ShowWindow { Normal, Hidden };  // SW_SHOWNORMAL, SW_HIDE

struct ShellExecuteRequest {
  std::string verb;             // "open", or "runas" for elevation
  std::filesystem::path file;
  std::string parameters;       // one argument, passed as it is; empty for none
  ShowWindow show = ShowWindow::Normal;
  bool operator==(const ShellExecuteRequest&) const = default;
};

// The shell's result codes: above 32 means started; 32 or less is an error.
inline constexpr std::intptr_t kShellStarted = 42;
inline constexpr std::intptr_t kShellFileNotFound = 2;
inline constexpr std::intptr_t kShellPathNotFound = 3;
inline constexpr std::intptr_t kShellAccessDenied = 5;  // also: the person declined elevation
inline constexpr std::intptr_t kShellOutOfMemory = 8;
inline constexpr std::intptr_t kShellBadFormat = 11;
inline constexpr std::intptr_t kShellOtherError = 0;

// Starts the program. A hidden window means standard input and output on /dev/null.
// "runas" goes through the elevator (pkexec) when it is there and waits for it, since only its
// exit status tells a declined or failed authorisation (126, 127: kShellAccessDenied); without
// an elevator the program is started directly.
std::intptr_t shell_execute(const ShellExecuteRequest& request);

// The same with another elevator program, for tests.
std::intptr_t shell_execute(const ShellExecuteRequest& request,
                            const std::filesystem::path& elevator);

// What the desktop commands call to start programs; tests record instead of starting.
using ShellLauncher = std::function<std::intptr_t(const ShellExecuteRequest&)>;

}  // namespace mirvel::platform
