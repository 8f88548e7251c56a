#include "platform/executable_swap.h"

namespace mirvel::platform {

std::error_code set_executable_aside(const std::filesystem::path& exe, const std::filesystem::path& backup) {
  std::error_code ec;
  std::filesystem::create_hard_link(exe, backup, ec);
  return ec;
}

// The installed program was never touched: only its second name goes.
void take_executable_back(const std::filesystem::path&, const std::filesystem::path& backup) {
  std::error_code ec;
  std::filesystem::remove(backup, ec);
}

}  // namespace mirvel::platform
