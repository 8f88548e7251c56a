#pragma once
// Descriptors as the Linux backend owns and uses them; the public headers name none. Pipe ends
// are made over them here, so that a spawn can hand one end to a child and keep the other.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

// An owned descriptor, closed when the owner lets go of it.
class OwnedFd {
public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void close();

private:
  int fd_ = -1;
};

// The one write-every-byte loop: writes every byte of `data` to `fd` (file, pipe or socket),
// repeating partial and interrupted writes; a socket is written with MSG_NOSIGNAL, so a gone
// reader never raises SIGPIPE. With a `deadline`, no write blocks past it: the descriptor is
// made non-blocking for the call, and the deadline passing fails with ETIMEDOUT ("Connection
// timed out (os error 110)"). Fails with the system's error; a write that takes nothing gives EIO.
Status write_all_to(int fd, std::string_view data, std::optional<Deadline> deadline = std::nullopt);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT): true when it is, false when
// the deadline passed first. Interrupted waits go on. A `cancel_fd` that becomes readable ends
// the wait with ECANCELED ("Operation canceled (os error 125)").
Result<bool> wait_ready(int fd, short events, Deadline deadline, int cancel_fd = -1);

// The two descriptors of a new pipe, both close-on-exec and numbered 3 or above, so that they
// never stand in for a standard stream that the process has closed.
struct PipeFds {
  OwnedFd read;
  OwnedFd write;
};
Result<PipeFds> make_pipe_fds();

// Pipe ends over descriptors that the end then owns.
PipeReadEnd pipe_read_end(OwnedFd fd);
PipeWriteEnd pipe_write_end(OwnedFd fd);

}  // namespace mirvel::platform
