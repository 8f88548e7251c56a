/*
 * Makes and recognises symbolic links through std::filesystem, with failures to make one turned
 * into false instead of an exception.
 */
#include <system_error>

#include "platform/testing/file_links.h"

namespace mirvel::platform::testing {

bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
}

// Looks at the link without following it, so a dangling link still counts.
bool is_link(const std::filesystem::path& path) { return std::filesystem::is_symlink(path); }

}  // namespace mirvel::platform::testing
