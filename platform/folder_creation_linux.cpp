/*
 * Makes a folder path from the top down: "/a/b" tries "/", "/a", then "/a/b", and EEXIST moves on
 * to the next part.
 */
#include "platform/folder_creation_linux.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.h"

namespace mirvel::platform {

Status create_folders(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), mode) == 0) {
      if (::chmod(made.c_str(), mode) != 0) return last_os_error();
    } else if (errno != EEXIST) {
      return last_os_error();
    }
  }
  return ok_status();
}

}  // namespace mirvel::platform
