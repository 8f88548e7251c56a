#include "platform/backend/file_removal.h"

#include <windows.h>

#include "platform/os_error.h"

namespace mirvel::platform {

Status remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return ok_status();
  Error e = last_os_error();
  // A link to a folder is a folder entry of its own; only the link goes.
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && ::RemoveDirectoryW(path.c_str())) {
    return ok_status();
  }
  return e;
}

}  // namespace mirvel::platform
