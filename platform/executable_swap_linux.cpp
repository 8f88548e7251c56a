#include "platform/backend/executable_swap.h"

#include <unistd.h>

#include "platform/os_error.h"

namespace mirvel::platform {

Status set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  if (::link(exe.c_str(), backup.c_str()) != 0) return last_os_error();
  return ok_status();
}

// The installed program was never touched: only its second name goes.
Status take_executable_back(const std::filesystem::path&, const std::filesystem::path& backup) {
  if (::unlink(backup.c_str()) != 0) return last_os_error();
  return ok_status();
}

}  // namespace mirvel::platform
