/*
 * Moves a program aside and back by renaming it, so once it is set aside its own path is free for
 * a new file. Either rename replaces a file already at its destination.
 */
#include "platform/backend/executable_swap.h"

#include <windows.h>

#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_os_error();
  return ok_status();
}

}  // namespace

Status set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  return rename_over(exe, backup);
}

Status take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  return rename_over(backup, exe);
}

}  // namespace mirvel::platform
