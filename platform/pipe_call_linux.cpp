/*
 * The client end of the service's Unix socket. dial_pipe connects without waiting, puts the socket
 * back into blocking mode and hands the descriptor to a LinuxPipeCall, which closes it when
 * destroyed. A failed dial is reported through the outcome and error text of PipeDial.
 */
#include "platform/pipes_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/os_error.h"
#include "platform/fd_linux.h"

namespace mirvel::platform {

namespace linux_backend {

namespace {

class LinuxPipeCall : public PipeCallBackend {
public:
  explicit LinuxPipeCall(int fd) : fd_(fd) {}
  ~LinuxPipeCall() override { ::close(fd_); }
  LinuxPipeCall(const LinuxPipeCall&) = delete;
  LinuxPipeCall& operator=(const LinuxPipeCall&) = delete;

  Status send(std::string_view bytes) override;
  void finish_sending() override;
  Result<std::string> read_line(std::chrono::milliseconds limit) override;

private:
  int fd_;
};

Status LinuxPipeCall::send(std::string_view bytes) { return write_all_to(fd_, bytes); }

void LinuxPipeCall::finish_sending() { ::shutdown(fd_, SHUT_WR); }

Result<std::string> LinuxPipeCall::read_line(std::chrono::milliseconds limit) {
  // Fixed once for the whole line, so a server that sends a byte now and then cannot stretch the
  // limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char buf[8192];
  for (;;) {
    // Rounded up so that a remainder of 0.4 ms polls for 1 ms; rounded down it would end the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return os_error(ETIMEDOUT);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return last_os_error();
    // The deadline check at the top of the loop decides whether this is a timeout.
    if (r == 0) continue;
    // The socket is blocking, and poll may report data that recv then does not find. MSG_DONTWAIT
    // turns that into EAGAIN and another turn, where a plain recv could wait past the deadline.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET || errno == EPIPE) return line;
      return last_os_error();
    }
    if (n == 0) return line;
    std::string_view got(buf, static_cast<size_t>(n));
    size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
      // What follows the line feed in this chunk is not kept: "ok\nrest" returns "ok\n".
      line.append(got.substr(0, lf + 1));
      return line;
    }
    line.append(got);
  }
}

}  // namespace

PipeDial dial_pipe(const std::filesystem::path& path) {
  PipeDial dial;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // Equality is refused too, as the copy below needs room for the terminating zero.
  if (p.size() >= sizeof addr.sun_path) {
    dial.error = os_error_text(ENAMETOOLONG);
    return dial;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    dial.error = os_error_text(errno);
    return dial;
  }
  // Non-blocking, so a full queue (the server is busy) fails at once instead of waiting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno and both the outcome and the text depend on it.
    int e = errno;
    ::close(fd);
    dial.outcome = e == EAGAIN ? PipeDialOutcome::busy : PipeDialOutcome::unreachable;
    dial.error = os_error_text(e);
    return dial;
  }
  // In blocking mode a write to a full socket waits for the server to read instead of failing with
  // EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  dial.outcome = PipeDialOutcome::connected;
  dial.call = PipeCall(std::make_unique<LinuxPipeCall>(fd));
  return dial;
}

}  // namespace linux_backend

}  // namespace mirvel::platform
