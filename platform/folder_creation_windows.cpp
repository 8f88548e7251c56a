#include "platform/folder_creation_windows.h"

#include <vector>

#include "platform/os_error.h"

namespace mirvel::platform {

Status create_folders(const std::filesystem::path& dir, Reach reach) {
  // From the first folder that is there down; a drive or share root is never made.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    missing.push_back(p);
    if (p == p.parent_path() || p.parent_path() == p.root_path()) break;
  }
  if (missing.empty()) return ok_status();
  auto sd = protected_descriptor(reach, true);
  if (!sd) return std::move(sd).error();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    SECURITY_ATTRIBUTES sa = sd->attributes();
    if (!::CreateDirectoryW(it->c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_os_error();
  }
  return ok_status();
}

}  // namespace mirvel::platform
