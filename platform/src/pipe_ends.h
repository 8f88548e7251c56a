#pragma once
// The two ends of an anonymous pipe as owned values. Both ends are opened close-on-exec, so a
// child started later never holds them; a child gets an end only as one of its standard streams.
// An end is used by one thread at a time; moving it hands it to another thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.h"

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
using Deadline = std::chrono::steady_clock::time_point;
Status write_all_to(int fd, std::string_view data, std::optional<Deadline> deadline = std::nullopt);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT): true when it is, false when
// the deadline passed first. Interrupted waits go on. A `cancel_fd` that becomes readable ends
// the wait with ECANCELED ("Operation canceled (os error 125)").
Result<bool> wait_ready(int fd, short events, Deadline deadline, int cancel_fd = -1);

class PipeReadEnd {
public:
  PipeReadEnd() = default;
  explicit PipeReadEnd(OwnedFd fd) : fd_(std::move(fd)) {}

  bool is_open() const { return fd_.is_open(); }
  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }
  void close() { fd_.close(); }

  // Reads what is there, blocking until at least one byte or the end arrives. 0 means the write
  // end is closed everywhere. Fails with the system's error ("(os error N)").
  Result<size_t> read(std::span<char> buf);

private:
  OwnedFd fd_;
};

class PipeWriteEnd {
public:
  PipeWriteEnd() = default;
  explicit PipeWriteEnd(OwnedFd fd) : fd_(std::move(fd)) {}

  bool is_open() const { return fd_.is_open(); }
  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }
  void close() { fd_.close(); }

  // Writes every byte, blocking while the pipe is full, but never past `deadline` when one is
  // given (ETIMEDOUT). A reader that has gone gives EPIPE ("Broken pipe (os error 32)"); the
  // process must ignore SIGPIPE (ignore_sigpipe in process.h).
  Status write_all(std::string_view data, std::optional<Deadline> deadline = std::nullopt);

private:
  OwnedFd fd_;
};

struct Pipe {
  PipeReadEnd read;
  PipeWriteEnd write;
};

// A new pipe, both ends close-on-exec and numbered 3 or above, so that they never stand in for a
// standard stream that the process has closed.
Result<Pipe> make_pipe();

}  // namespace mirvel::platform
