/*
 * Each call opens its own descriptor, writes and closes it again, also when a step in between
 * fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_output.h"
#include "platform/os_error.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

Status write_owner_only_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  // O_TRUNC keeps the mode of a file that was already there.
  Status s = ::fchmod(fd, 0600) == 0 ? ok_status() : Status(last_os_error());
  // The mode is narrowed before the first byte goes in, so a file that was 0644 does not hold the
  // new data while others may still open it.
  if (s) s = write_all_to(fd, data);
  if (s && ::fsync(fd) != 0) s = last_os_error();
  // Closed whatever happened before; its error counts only when no earlier step failed.
  if (::close(fd) != 0 && s) s = last_os_error();
  return s;
}

Status append_to_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return last_os_error();
  Status s = write_all_to(fd, data);
  ::close(fd);
  return s;
}

}  // namespace mirvel::platform
