/*
 * Opens a path as a regular file and reads from it, testing the file type on the open descriptor,
 * so a rename in between cannot swap in another file.
 */
#include "platform/staged_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.h"

namespace mirvel::platform {

Result<SourceFile> SourceFile::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before fstat could reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  OwnedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  // A regular file never blocks; reads should wait for the disk as usual.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return SourceFile(std::move(owned));
}

Result<size_t> SourceFile::read(char* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return last_os_error();
  }
}

}  // namespace mirvel::platform
