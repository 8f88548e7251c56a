/*
 * Implements the pipe ends over Linux descriptors, with the waiting and writing helpers that
 * sockets use too. A PipeReadEnd or PipeWriteEnd forwards to a backend that owns its descriptor.
 * Reads simply block, while a write with a deadline makes the descriptor non-blocking and sleeps
 * in wait_ready whenever it is full.
 */
#include "platform/fd_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/os_error.h"

namespace mirvel::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and leave -1.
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
  if (!backend_) return os_error(EBADF);
  return backend_->read(buf);
}

Status PipeWriteEnd::write_all(std::string_view data, std::optional<Deadline> deadline) {
  if (!backend_) return os_error(EBADF);
  return backend_->write_all(data, deadline);
}

// True means the next call has something to report, which may be an error or a hangup, since poll
// returns those unasked. False means the deadline has passed; one already past gives false without
// a poll, even if data is waiting.
Result<bool> wait_ready(int fd, short events, Deadline deadline, int cancel_fd) {
  for (;;) {
    // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(p, cancel_fd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    // Cancellation wins when both descriptors are ready.
    if (n > 0 && cancel_fd >= 0 && p[1].revents != 0) return os_error(ECANCELED);
    if (n > 0) return true;
    if (n == 0) continue;  // the loop checks the deadline again
    if (errno != EINTR) return last_os_error();
  }
}

namespace {

// Puts the descriptor's old flags back when the write is done.
class NonBlockingFor {
public:
  // O_NONBLOCK belongs to the open file description, so duplicates of the descriptor see the
  // change too until the destructor runs. A descriptor that was already non-blocking, or whose
  // flags cannot be read, is left alone.
  explicit NonBlockingFor(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingFor() {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingFor(const NonBlockingFor&) = delete;
  NonBlockingFor& operator=(const NonBlockingFor&) = delete;

private:
  int fd_;
  int flags_;
};

}  // namespace

// After a failure, part of the data may already have been sent, and the caller is not told how
// much.
Status write_all_to(int fd, std::string_view data, std::optional<Deadline> deadline) {
  std::optional<NonBlockingFor> nonblocking;
  if (deadline) nonblocking.emplace(fd);
  // send comes first because MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. A pipe
  // answers ENOTSOCK, and the loop turns to write, which has no such flag.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // Without a deadline, a descriptor the caller made non-blocking fails here with EAGAIN
      // instead of waiting.
      if (deadline && (e == EAGAIN || e == EWOULDBLOCK)) {
        auto ready = wait_ready(fd, POLLOUT, *deadline);
        if (!ready) return std::move(ready).error();
        if (!*ready) return os_error(ETIMEDOUT);
        continue;
      }
      return os_error(e);
    }
    // No progress on non-empty data would otherwise loop forever.
    if (n == 0) return os_error(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

namespace {

class FdReadEnd : public PipeReadBackend {
public:
  explicit FdReadEnd(OwnedFd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(std::span<char> buf) override {
    for (;;) {
      // An empty buf also gives 0, which a caller cannot tell from the end of the data.
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return last_os_error();
    }
  }

private:
  OwnedFd fd_;
};

class FdWriteEnd : public PipeWriteBackend {
public:
  explicit FdWriteEnd(OwnedFd fd) : fd_(std::move(fd)) {}
  Status write_all(std::string_view data, std::optional<Deadline> deadline) override {
    return write_all_to(fd_.get(), data, deadline);
  }

private:
  OwnedFd fd_;
};

// Moves a descriptor numbered below 3 up, keeping close-on-exec.
Result<OwnedFd> above_std_streams(int fd) {
  OwnedFd owned(fd);
  if (fd > 2) return owned;
  // If standard input was closed, pipe2 may return 0; the copy gets the lowest free number from 3
  // up, so it cannot pass for a standard stream.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_os_error();
  return OwnedFd(moved);
}

}  // namespace

Result<PipeFds> make_pipe_fds() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
  // Both are owned before either is moved up, so a failure on the first does not leak the second.
  OwnedFd r(fds[0]), w(fds[1]);
  auto rr = above_std_streams(r.release());
  if (!rr) return std::move(rr).error();
  auto ww = above_std_streams(w.release());
  if (!ww) return std::move(ww).error();
  return PipeFds{std::move(*rr), std::move(*ww)};
}

PipeReadEnd pipe_read_end(OwnedFd fd) { return PipeReadEnd(std::make_unique<FdReadEnd>(std::move(fd))); }
PipeWriteEnd pipe_write_end(OwnedFd fd) { return PipeWriteEnd(std::make_unique<FdWriteEnd>(std::move(fd))); }

}  // namespace mirvel::platform
