/*
 * Sets a file's last access and last change to the same moment through utimensat.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/testing/file_times.h"

namespace mirvel::platform::testing {

bool set_last_write_time(const std::filesystem::path& path, std::chrono::system_clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  timespec times[2];
  // Splits the nanoseconds: 1'500'000'000 becomes 1 s and 500'000'000 ns.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace mirvel::platform::testing
