/*
 * Removes one name with unlink, so a symbolic link goes and its target stays.
 */
#include "platform/backend/file_removal.h"

#include <unistd.h>

#include "platform/os_error.h"

namespace mirvel::platform {

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return ok_status();
}

}  // namespace mirvel::platform
