/*
 * Prepares a folder that only its owner can change and replaces files by way of a temporary file
 * and a rename. The folder is checked after creation, so one that already existed meets the same
 * conditions.
 */
#include "platform/owner_only_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

Status ensure_owner_only_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  // lstat looks at the link itself, where stat would report the folder behind it. It also reports
  // a folder that could not be created.
  if (::lstat(dir.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(S_ISLNK(st.st_mode) ? EPERM : ENOTDIR);
  if (st.st_uid != ::geteuid()) return os_error(EPERM);
  // Takes away only the write bits of group and others: 0775 becomes 0755, and 0700 is left alone.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
    return last_os_error();
  }
  return ok_status();
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last_os_error();
  OwnedFd owned(fd);
  Status written = write_all_to(fd, bytes);
  // Flushed before the rename, so that a crash does not leave the new name on missing content.
  if (written && ::fsync(fd) != 0) written = last_os_error();
  if (!written) {
    owned.close();
    ::unlink(tmp.c_str());
    return written;
  }
  owned.close();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int code = errno;
    ::unlink(tmp.c_str());
    return os_error(code);
  }
  return ok_status();
}

}  // namespace mirvel::platform
