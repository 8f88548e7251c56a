/*
 * Reads or writes a file in one call through raw descriptors, each held by an Fd that closes it on
 * every return path. Both loops retry calls interrupted by a signal and carry on after short
 * transfers, so callers get the full content or an error.
 */
#include "whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os_error.h"

namespace mirvel::platform {

namespace {

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so a failing close can be reported.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when the close failed, so the destructor never closes a number another thread
    // may have been given meanwhile.
    fd_ = -1;
    return rc;
  }

private:
  int fd_;
};

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return last_os_error();
  // A short write only drops what was taken: 60 of 100 bytes written leaves 40 for the next round.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.close() != 0) return last_os_error();
  return ok_status();
}

}  // namespace mirvel::platform
