/*
 * Derives names and folders from the values each platform supplies, passing their errors on.
 */
#include "platform/paths.h"

namespace mirvel::platform {

std::string exe_file_name(std::string_view stem) {
  return std::string(stem) + std::string(exe_suffix());
}

Result<std::filesystem::path> Paths::user_side_dir(std::string_view name) const {
  auto dir = user_data_dir();
  if (!dir) return std::move(dir).error();
  // A data folder ~/.config/Mirvel and the name "mirvel-registry" give ~/.config/mirvel-registry.
  return dir->parent_path() / name;
}

Result<std::filesystem::path> Paths::install_dir() const {
  auto exe = current_exe();
  if (!exe) return std::move(exe).error();
  return exe->parent_path();
}

}  // namespace mirvel::platform
