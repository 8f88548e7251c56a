/*
 * Opens a file, checks it through its descriptor and hands it over as a SourceFile whose reads go
 * through LinuxSourceFile. Since the checks ask the open descriptor rather than the path, they
 * describe the very file that is read later, whatever the path names by then.
 */
#include "platform/backend/staged_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.h"
#include "platform/fd_linux.h"

namespace mirvel::platform {

namespace {

class LinuxSourceFile : public SourceFileBackend {
public:
  explicit LinuxSourceFile(OwnedFd fd) : fd_(std::move(fd)) {}

  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(fd_.get(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return last_os_error();
    }
  }

private:
  OwnedFd fd_;
};

}  // namespace

Result<SourceFile> open_source_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  OwnedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  // A regular file never blocks; reads should wait for the disk as usual.
  int flags = ::fcntl(fd, F_GETFL);
  // Only the one flag is cleared and the rest are kept; if the flags cannot be read, the
  // descriptor stays as opened.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return SourceFile(std::make_unique<LinuxSourceFile>(std::move(owned)));
}

}  // namespace mirvel::platform
