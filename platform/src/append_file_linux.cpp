/*
 * Keeps one descriptor per object, with -1 marking an object that owns none. create() opens it and
 * a move hands it over, so exactly one object closes it.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

Result<AppendFile> AppendFile::create(const std::filesystem::path& path) {
  // With O_APPEND the kernel picks the offset at each write: once another handle has cut the file
  // to 0 bytes, the next write starts at 0, not at the old end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return last_os_error();
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t> AppendFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  return static_cast<uint64_t>(st.st_size);
}

Status AppendFile::write(std::string_view bytes) {
  return write_all_to(fd_, bytes);
}

}  // namespace mirvel::platform
