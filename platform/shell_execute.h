#pragma once
// Starting a program the way the Windows shell does (ShellExecuteW): a verb, a file, one
// parameter text and a window mode, answered with the shell's numbers; Processes::shell_execute
// starts it.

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

// What the desktop commands call to start programs; tests record instead of starting.
using ShellLauncher = std::function<std::intptr_t(const ShellExecuteRequest&)>;

}  // namespace mirvel::platform
