/*
 * Sets a file's last access and last write to the same moment through a handle opened just for its
 * attributes.
 */
#include <windows.h>

#include "platform/handle_windows.h"
#include "platform/testing/file_times.h"

namespace mirvel::platform::testing {

bool set_last_write_time(const std::filesystem::path& path, std::chrono::system_clock::time_point at) {
  // The reparse flag opens a link itself instead of its target; backup semantics are what lets a
  // folder be opened.
  OwnedHandle h(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr));
  if (!h.is_open()) return false;
  // 100 ns ticks since 1601.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() / 100 +
               116444736000000000LL;
  // FILETIME wants two 32-bit halves. One second after 1970 is 10'000'000 ticks plus the offset,
  // 116444736010000000, before the split.
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  return ::SetFileTime(h.get(), nullptr, &ft, &ft);
}

}  // namespace mirvel::platform::testing
