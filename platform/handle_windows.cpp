/*
 * Repeats WriteFile until all bytes are written or a call fails.
 */
#include "platform/handle_windows.h"

#include <algorithm>

#include "platform/os_error.h"

namespace mirvel::platform {

Status write_all_to(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so each call asks for at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return last_os_error();
    bytes.remove_prefix(written);
  }
  return ok_status();
}

}  // namespace mirvel::platform
