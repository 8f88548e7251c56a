#pragma once
// Raw Unix sockets for the tests of the Linux backend: a listener and a client on a path, and a
// server run by another user. Servers made through the pipe facility are in
// platform/testing/scripted_pipe_server.h.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace mirvel::testing {

inline int listen_unix(const std::filesystem::path& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  std::filesystem::remove(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connect_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server run by another user: a child process binds the socket, becomes `uid`, listens and
// accepts one client. `received()` waits for the child and tells how many request bytes it got.
class OtherUserPipeServer {
public:
  OtherUserPipeServer(const std::filesystem::path& path, uid_t uid) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      ::unlink(path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      if (::listen(fd, 4) != 0) ::_exit(4);
      char ok = 1;
      if (::write(ready[1], &ok, 1) != 1) ::_exit(5);
      int c = ::accept(fd, nullptr, nullptr);
      int64_t total = 0;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) total += n;
      if (::write(ready[1], &total, sizeof(total)) != sizeof(total)) ::_exit(6);
      ::_exit(0);
    }
    ::close(ready[1]);
    result_ = ready[0];
    char ok = 0;
    started_ = ::read(result_, &ok, 1) == 1 && ok == 1;
  }
  ~OtherUserPipeServer() {
    if (result_ >= 0) ::close(result_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  int64_t received() {
    int64_t total = -1;
    if (::read(result_, &total, sizeof(total)) != sizeof(total)) return -1;
    return total;
  }

private:
  pid_t pid_ = -1;
  int result_ = -1;
  bool started_ = false;
};

}  // namespace mirvel::testing
