/*
 * Reads or replaces a file in one call with POSIX descriptors, returning system errors as values.
 */
#include "platform/backend/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/fd_linux.h"

namespace mirvel::platform {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal came before any data did, so the read is tried again.
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // Opening empties the file, so a later failure leaves it empty or partly written. The mode 0644,
  // less the umask, applies only to a new file.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.is_open()) return last_os_error();
  if (Status s = write_all_to(fd.get(), bytes); !s) return s;
  // Closed here, so a failing close is reported.
  if (::close(fd.release()) != 0) return last_os_error();
  return ok_status();
}

}  // namespace mirvel::platform
