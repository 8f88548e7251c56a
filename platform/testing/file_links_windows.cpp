#include <windows.h>

#include "platform/testing/file_links.h"

namespace mirvel::platform::testing {

bool is_link(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::FindClose(h);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

namespace {

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link, DWORD kind) {
  // Without the privilege, Windows makes links only in developer mode, with this flag.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  // Wine answers success and makes nothing.
  return is_link(link);
}

}  // namespace

bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  return make_link(target, link, 0);
}

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  return make_link(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

}  // namespace mirvel::platform::testing
