#include "platform/rotating_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/backend/file_replacement.h"
#include "platform/os_error.h"
#include "platform/fd_linux.h"

namespace mirvel::platform {

namespace {

// Each try takes the lock on the file that `log` names now; another process may rotate it
// between the open and the lock, and then the next try opens the new generation.
constexpr int kTries = 16;

}  // namespace

Status append_to_rotating_log(const std::filesystem::path& log, const std::filesystem::path& previous,
                              uint64_t rotate_above, std::string_view line) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    OwnedFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open()) return last_os_error();
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return last_os_error();
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return last_os_error();
    if (::lstat(log.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;  // rotated away while we waited for the lock
    }
    if ((held.st_mode & 077) != 0) (void)::fchmod(fd.get(), held.st_mode & 0700);
    if (static_cast<uint64_t>(held.st_size) > rotate_above && rename_file(log, previous)) {
      continue;  // the line starts the next generation
    }
    return write_all_to(fd.get(), line);
  }
  return os_error(EAGAIN);
}

}  // namespace mirvel::platform
