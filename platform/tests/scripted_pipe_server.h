#pragma once
// A scripted stand-in for the service's socket server, for tests of the pipe's client side.
// Each accepted connection takes the next step of the script: it reads the request line, then
// writes the step's reply (nothing when the step has none) and closes. When the script is
// used up the socket is closed and removed, so further clients find no server.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Reads up to and including the first line feed, or to the end of the stream.
inline std::string read_request_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

class ScriptedPipeServer {
public:
  struct Step {
    std::optional<std::string> reply;  // bytes written after the request, as they are
    bool read_request = true;          // false: close at once, reading nothing
  };

  ScriptedPipeServer(std::filesystem::path path, std::vector<Step> script)
      : path_(std::move(path)), script_(std::move(script)) {
    listener_ = listen_unix(path_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPipeServer() {
    {
      // A test that failed early leaves steps unserved: wake the accept.
      std::lock_guard lock(mu_);
      if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listener_ >= 0; }

  // Waits until every step has been served.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

private:
  void serve() {
    for (const Step& step : script_) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      if (step.read_request) {
        std::string request = read_request_line(c);
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
      }
      if (step.reply) {
        std::string_view r = *step.reply;
        while (!r.empty()) {
          ssize_t n = ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          r.remove_prefix(static_cast<size_t>(n));
        }
      }
      ::close(c);
    }
    std::filesystem::remove(path_);
    std::lock_guard lock(mu_);
    ::close(listener_);
    listener_ = -1;
  }

  std::filesystem::path path_;
  std::vector<Step> script_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// A server whose one pending slot is taken and that never accepts: the next client finds it
// busy.
class BusyPipeServer {
public:
  explicit BusyPipeServer(const std::filesystem::path& path) : path_(path) {
    listener_ = listen_unix(path, 0);
    filler_ = connect_unix(path);
  }
  ~BusyPipeServer() {
    ::close(filler_);
    ::close(listener_);
    std::filesystem::remove(path_);
  }
  bool ready() const { return listener_ >= 0 && filler_ >= 0; }

private:
  std::filesystem::path path_;
  int listener_ = -1;
  int filler_ = -1;
};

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
