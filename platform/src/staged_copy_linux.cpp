#include "platform/staged_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.h"

namespace mirvel::platform {

Result<SourceFile> SourceFile::open(const std::filesystem::path& path) {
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

Result<StagingFile> StagingFile::create(const std::filesystem::path& dir) {
  std::string pattern = (dir / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return last_os_error();
  return StagingFile(OwnedFd(fd), pattern);
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

StagingFile::~StagingFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status StagingFile::write(std::string_view bytes) {
  return write_all_to(fd_.get(), bytes);
}

Status StagingFile::flush() {
  if (::fchmod(fd_.get(), 0755) != 0) return last_os_error();
  if (::fsync(fd_.get()) != 0) return last_os_error();
  return ok_status();
}

Status StagingFile::install_as(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return last_os_error();
  path_.clear();
  fd_.close();
  // The new name on disk too; a failure here leaves the rename done, only not yet durable.
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

}  // namespace mirvel::platform
