#include "platform/executable_swap.h"

namespace mirvel::platform {

std::error_code set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  std::error_code ec;
  std::filesystem::rename(exe, backup, ec);
  return ec;
}

void take_executable_back(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  std::error_code ec;
  std::filesystem::rename(backup, exe, ec);
}

}  // namespace mirvel::platform
