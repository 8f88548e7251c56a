/*
 * Sets up a private temporary folder and writes files that stay provisional until renamed. A
 * PartialFile owns both a descriptor and a name on disk: writes go to the descriptor, commit
 * closes it and renames the file, and discard closes and unlinks what was not committed. A
 * moved-from object counts as committed, so its destructor deletes nothing.
 */
#include "platform/private_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.h"
#include "platform/backend_linux.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

std::filesystem::path user_temp_dir() {
  return temp_dir() / ("mirvel-" + std::to_string(::getuid()));
}

Status ensure_user_temp_dir() {
  const std::filesystem::path dir = user_temp_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  struct stat st {};
  // After EEXIST the name may hold anything. lstat looks at the name itself, so a link to a folder
  // fails with ENOTDIR.
  if (::lstat(dir.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return os_error(EACCES);
  return ok_status();
}

Result<PartialFile> PartialFile::create(const std::filesystem::path& dir) {
  std::string name = (dir / ".download-XXXXXX").string();
  // mkostemp creates with O_EXCL, so a link planted at the name is never followed.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_os_error();
  // Set on the descriptor, the mode is exactly 0700 whatever the umask.
  if (::fchmod(fd, 0700) != 0) {
    Error e = last_os_error();
    ::close(fd);
    ::unlink(name.c_str());
    return e;
  }
  return PartialFile(std::filesystem::path(name), fd);
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;
}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    committed_ = other.committed_;
    other.fd_ = -1;
    other.committed_ = true;
  }
  return *this;
}

PartialFile::~PartialFile() { discard(); }

void PartialFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_) ::unlink(path_.c_str());
  committed_ = true;
}

Status PartialFile::write(std::string_view data) {
  return write_all_to(fd_, data);
}

Status PartialFile::close() {
  if (fd_ < 0) return ok_status();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return last_os_error();
  return ok_status();
}

Status PartialFile::commit(const std::filesystem::path& final_path) {
  if (Status s = close(); !s) return s;
  if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    // The error is taken before discard, whose system calls may overwrite errno.
    Error e = last_os_error();
    discard();
    return e;
  }
  committed_ = true;
  return ok_status();
}

}  // namespace mirvel::platform
