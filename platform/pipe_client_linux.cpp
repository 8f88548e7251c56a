/*
 * Sends one request line over a Unix stream socket and returns the reply line. The server's
 * credentials go to the caller's check before a byte is written, so a refused server never sees
 * the request. The write and the read then share one deadline.
 */
#include "platform/pipes_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "platform/fd_linux.h"

namespace mirvel::platform::linux_backend {

namespace {

constexpr size_t kReadChunk = 8192;

Result<OwnedFd> connect_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Of the 108 bytes Linux gives sun_path, one must stay for the terminating zero left by addr{}:
  // 107 bytes fit, 108 are refused.
  if (p.size() >= sizeof(addr.sun_path)) return Error("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());

  // Non-blocking, so a full backlog (the server busy with another client) fails at once
  // instead of waiting for the server.
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.is_open()) return last_os_error().context("cannot create a socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return last_os_error().context("cannot connect to " + p);
  }
  // Only the connect relies on the flag: read_line passes MSG_DONTWAIT, and write_all_to sets
  // O_NONBLOCK for itself.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return last_os_error().context("cannot make the socket blocking");
  }
  return fd;
}

// The credentials the server had when it began to listen, which only root can make root's.
Result<PipeServerFacts> server_facts(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return last_os_error().context("cannot read the server's credentials");
  }
  PipeServerFacts facts;
  // Root is tested first, so a program running as root sees a root server as system, not own.
  facts.owner = cred.uid == 0              ? PipeServerFacts::Owner::system
                : cred.uid == ::geteuid() ? PipeServerFacts::Owner::own
                                          : PipeServerFacts::Owner::other;
  facts.pid = static_cast<std::uint32_t>(cred.pid);
  return facts;
}

// The newline stays in the result, which is how a caller tells a whole line from one cut short by
// the deadline or a close; those return what came so far, perhaps nothing. Chunks "ab" and "c\nd"
// give "abc\n", and "d" is dropped.
Result<std::string> read_line(int fd, Deadline deadline) {
  std::string line;
  char buf[kReadChunk];
  for (;;) {
    auto ready = wait_ready(fd, POLLIN, deadline);
    if (!ready) return std::move(ready).error().context("cannot read the reply");
    if (!*ready) return line;  // the server took the request and did not answer in time
    // The socket is blocking again, so without MSG_DONTWAIT a false wakeup from poll could hold
    // this call past the deadline.
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) return line;  // the server closed its end
      return last_os_error().context("cannot read the reply");
    }
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      return line;
    }
    line.append(chunk);
  }
}

}  // namespace

Result<std::string> pipe_exchange(const std::filesystem::path& path, std::string_view request,
                                  std::chrono::milliseconds timeout, const PipeServerCheck& check) {
  // With a timeout of 5000 ms, a write that takes 3000 leaves 2000 for the reply.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  Result<OwnedFd> fd = connect_socket(path);
  if (!fd) return std::move(fd).error();
  Result<PipeServerFacts> facts = server_facts(fd->get());
  if (!facts) return std::move(facts).error();
  if (Status s = check(*facts); !s) return std::move(s).error();
  std::string framed(request);
  framed.push_back('\n');
  if (Status s = write_all_to(fd->get(), framed, deadline); !s) {
    return std::move(s).error().context("cannot write the request");
  }
  return read_line(fd->get(), deadline);
}

}  // namespace mirvel::platform::linux_backend
