/*
 * Implements owned descriptors and the creating, reading and writing of anonymous pipes. A new
 * pipe's two raw numbers go into owners at once, so a failure part-way closes whatever was opened.
 * Reads and writes start again after an interrupting signal and report other failures as system
 * errors.
 */
#include "platform/pipe_ends.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace mirvel::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::close() {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<size_t> PipeReadEnd::read(std::span<char> buf) {
  if (!fd_.is_open()) return os_error(EBADF);
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Status write_all_to(int fd, std::string_view data) {
  // Empty data succeeds without a system call. If a write takes 4 of 10 bytes, the next round
  // offers the remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return os_error(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status PipeWriteEnd::write_all(std::string_view data) {
  if (!fd_.is_open()) return os_error(EBADF);
  return write_all_to(fd_.get(), data);
}

namespace {

// Moves a descriptor numbered below 3 up, keeping close-on-exec.
Result<OwnedFd> above_std_streams(int fd) {
  OwnedFd owned(fd);
  if (fd > 2) return owned;
  // The duplicate gets the lowest free number from 3 up; `owned` closes the low original on
  // return.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_os_error();
  return OwnedFd(moved);
}

}  // namespace

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
  OwnedFd r(fds[0]), w(fds[1]);
  // If this first move fails, `w` still owns the write end and closes it on return.
  auto rr = above_std_streams(r.release());
  if (!rr) return std::move(rr).error();
  auto ww = above_std_streams(w.release());
  if (!ww) return std::move(ww).error();
  return Pipe{PipeReadEnd(std::move(*rr)), PipeWriteEnd(std::move(*ww))};
}

}  // namespace mirvel::platform
