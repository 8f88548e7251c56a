#include "platform/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/backend_linux.h"
#include "platform/os_error.h"
#include "platform/pipe_ends.h"
#include "platform/pipes_linux.h"
#include "platform/fd_linux.h"
#include "platform/folder_creation_linux.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; newer than Debian 12's headers
#endif

namespace mirvel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until `deadline`, rounded up so a poll never wakes just before it.
int open_pidfd_of_peer(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
  // Older kernels: a pidfd opened now, right after the connect, for the pid it reported.
  long r = ::syscall(SYS_pidfd_open, pid, 0);
  return r < 0 ? -1 : static_cast<int>(r);
}

bool pidfd_alive(int pidfd) {
  if (pidfd < 0) return false;
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
  return errno == EPERM;  // it exists; we just may not signal it
}

Result<std::string> read_exe_link(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return last_os_error();
  if (static_cast<size_t>(n) >= buf.size()) return os_error(ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The abstract address the kernel gave an autobound socket, or the peer's address.
std::string socket_name(int fd, bool peer) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0 || len <= sizeof(sa_family_t)) return {};
  return std::string(addr.sun_path, len - sizeof(sa_family_t));
}

}  // namespace

namespace linux_backend {

bool is_signed_in_uid(uint32_t uid) { return uid >= 1000 && uid <= 60000; }

PipePeerAccount pipe_peer_account(uint32_t peer_uid, uint32_t own_uid) {
  return PipePeerAccount{peer_uid == own_uid, is_signed_in_uid(peer_uid)};
}

namespace {

class LinuxPipeConnection : public PipeConnectionBackend {
public:
  LinuxPipeConnection(int fd, int cancel_fd, const PipeServerOptions& options)
      : fd_(fd), cancel_fd_(cancel_fd), reply_time_limit_(options.reply_time_limit),
        line_(options, SteadyClock::now()) {}
  ~LinuxPipeConnection() override { disconnect(); }
  Result<size_t> read(char* buffer, size_t size) override;
  Status write_all(std::string_view data) override;
  Result<std::filesystem::path> client_executable() const override;
  void disconnect() override;

  int fd_ = -1;
  int pidfd_ = -1;
  int cancel_fd_ = -1;  // the server's, readable once it is interrupted
  pid_t pid_ = 0;
  std::string exe_at_connect_;  // empty when it could not be read
  std::chrono::milliseconds reply_time_limit_;
  PipeLineDeadline line_;
};

void LinuxPipeConnection::disconnect() {
  close_fd(fd_);
  close_fd(pidfd_);
}

Result<size_t> LinuxPipeConnection::read(char* buffer, size_t size) {
  if (fd_ < 0) return os_error(EBADF);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n > 0) line_.got(static_cast<size_t>(n), SteadyClock::now());
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == ECONNRESET || e == EPIPE) return size_t{0};
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return os_error(e);
    // A deadline for the whole line, not per read: a client trickling bytes gets no longer.
    auto ready = wait_ready(fd_, POLLIN, line_.deadline(), cancel_fd_);
    if (!ready) return std::move(ready).error();
    if (!*ready) return os_error(ETIMEDOUT);
  }
}

Status LinuxPipeConnection::write_all(std::string_view data) {
  if (fd_ < 0) return os_error(EBADF);
  return write_all_to(fd_, data, SteadyClock::now() + reply_time_limit_);
}

Result<std::filesystem::path> LinuxPipeConnection::client_executable() const {
  const std::string what = "не удалось узнать программу клиента";
  if (exe_at_connect_.empty()) return Error(what);
  auto now = read_exe_link(pid_);
  if (!now) return std::move(now).error().context(what);
  // Checked after reading the link: a live pidfd means the pid still names the client.
  if (!pidfd_alive(pidfd_)) return Error("клиент уже завершился").context(what);
  if (*now != exe_at_connect_) return Error("клиент сменил программу").context(what);
  return std::filesystem::path(*now);
}

class LinuxPipeServer : public PipeServer {
public:
  LinuxPipeServer() = default;
  LinuxPipeServer(const LinuxPipeServer&) = delete;
  LinuxPipeServer& operator=(const LinuxPipeServer&) = delete;
  ~LinuxPipeServer() override { close_all(); }

  Result<PipeConnection> accept() override;
  void interrupt() override;

  static Result<std::unique_ptr<PipeServer>> create(PipeServerOptions options);

private:
  void close_all();
  void drain_placeholder(int& early_client);
  void fill_placeholder();

  Result<int> next_client();

  PipeServerOptions options_;
  PipeAccessRule rule_;
  int listen_fd_ = -1;  // non-blocking: the threads waiting in accept() race for each client
  int lock_fd_ = -1;
  int cancel_fd_ = -1;  // an eventfd, signalled by interrupt()
  std::mutex mu_;        // guards what follows, and the listen queue's one place
  int placeholder_fd_ = -1;  // our own connection that keeps the listen queue full
  size_t waiting_ = 0;       // threads in accept(): the instances free for a client
};

void LinuxPipeServer::close_all() {
  close_fd(placeholder_fd_);
  close_fd(listen_fd_);
  close_fd(lock_fd_);
  close_fd(cancel_fd_);
}

void LinuxPipeServer::interrupt() {
  // An eventfd stays readable once written, so every later wait ends at once as well.
  if (cancel_fd_ >= 0) (void)!::eventfd_write(cancel_fd_, 1);
}

Result<std::unique_ptr<PipeServer>> LinuxPipeServer::create(PipeServerOptions options) {
  auto rule = parse_pipe_security(options.security);
  if (!rule) return std::move(rule).error();

  const Error failed("не удалось создать канал " + options.path.string());
  auto owned = std::make_unique<LinuxPipeServer>();
  LinuxPipeServer& server = *owned;
  server.options_ = options;
  server.rule_ = *rule;
  server.cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server.cancel_fd_ < 0) return failed;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = options.path.string();
  if (path.empty() || path.size() >= sizeof addr.sun_path) return failed;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // The folder: made when missing; refused unless it is ours alone to write, since whoever can
  // write it can put another socket in the clients' way.
  std::filesystem::path dir = options.path.parent_path();
  if (!create_folders(dir, 0755)) return failed;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failed;
  }
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) return failed;

  // The lock first: a second server must not unlink the socket of the first.
  std::string lock_path = path + ".lock";
  server.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (server.lock_fd_ < 0 || ::flock(server.lock_fd_, LOCK_EX | LOCK_NB) != 0) return failed;

  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed;
  server.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server.listen_fd_ < 0) return failed;
  if (::bind(server.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed;
  // Everyone may connect; the access rule is checked on each peer's credentials.
  if (::chmod(path.c_str(), 0666) != 0) return failed;
  // Backlog 0 leaves room for exactly one waiting connection, which the placeholder takes.
  if (::listen(server.listen_fd_, 0) != 0) return failed;
  return std::unique_ptr<PipeServer>(std::move(owned));
}

// Once every instance serves a client, our own connection fills the one place in the listen
// queue, so that other clients' connects fail at once (EAGAIN) until an instance is free again.
void LinuxPipeServer::fill_placeholder() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  // Autobind: a unique abstract name, by which the queued connection is known later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
    ::close(fd);
    return;
  }
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::string path = options_.path.string();
  std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    // EAGAIN: a client got into the queue first; it is served next, so nothing is lost.
    ::close(fd);
    return;
  }
  placeholder_fd_ = fd;
}

// Takes the placeholder out of the queue. Should a client stand there instead, it is handed
// back in `early_client`.
void LinuxPipeServer::drain_placeholder(int& early_client) {
  early_client = -1;
  if (placeholder_fd_ < 0) return;
  std::string name = socket_name(placeholder_fd_, false);
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!name.empty() && socket_name(fd, true) == name) {
      ::close(fd);
    } else {
      early_client = fd;
    }
    break;
  }
  close_fd(placeholder_fd_);
}

// The next client's socket, once one connects while this thread waits.
Result<int> LinuxPipeServer::next_client() {
  const std::string what = "не удалось принять клиента канала";
  std::unique_lock lock(mu_);
  ++waiting_;
  int fd = -1;
  drain_placeholder(fd);
  while (fd < 0) {
    lock.unlock();
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
    int polled = ::poll(p, 2, -1);
    int poll_error = errno;
    lock.lock();
    if (polled < 0) {
      if (poll_error == EINTR) continue;
      --waiting_;
      return os_error(poll_error).context(what);
    }
    if (p[1].revents != 0) {
      --waiting_;
      return os_error(ECANCELED).context(what);
    }
    fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) break;
    int e = errno;
    // Another waiting thread took the client first.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
    --waiting_;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of resources: pause so a persistent shortage does not spin the thread.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return os_error(e).context(what);
  }
  if (--waiting_ == 0) fill_placeholder();
  return fd;
}

Result<PipeConnection> LinuxPipeServer::accept() {
  Result<int> client = next_client();
  if (!client) return std::move(client).error();
  int fd = *client;
  auto conn = std::make_unique<LinuxPipeConnection>(fd, cancel_fd_, options_);

  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return last_os_error().context("не удалось узнать клиента канала");
  }
  conn->pid_ = cred.pid;
  if (!pipe_access_allows(rule_, pipe_peer_account(cred.uid, ::geteuid()))) {
    return Error("доступ к каналу запрещён пользователю " + std::to_string(cred.uid));
  }

  conn->pidfd_ = open_pidfd_of_peer(fd, cred.pid);
  if (conn->pidfd_ >= 0) {
    auto exe = read_exe_link(cred.pid);
    if (exe && pidfd_alive(conn->pidfd_)) conn->exe_at_connect_ = std::move(*exe);
  }
  return PipeConnection(std::move(conn));
}

class LinuxPipes : public Pipes {
public:
  Result<std::unique_ptr<PipeServer>> create_server(PipeServerOptions options) override {
    return LinuxPipeServer::create(std::move(options));
  }
  PipeDial dial(const std::filesystem::path& path) override { return dial_pipe(path); }
  Result<std::string> exchange(const std::filesystem::path& path, std::string_view request,
                               std::chrono::milliseconds timeout, const PipeServerCheck& check) override {
    return pipe_exchange(path, request, timeout, check);
  }
};

}  // namespace

std::unique_ptr<Pipes> make_pipes() { return std::make_unique<LinuxPipes>(); }

}  // namespace linux_backend

}  // namespace mirvel::platform
