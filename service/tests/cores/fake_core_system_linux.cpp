/*
 * POSIX calls behind what a fake core needs: output, whole files, loopback listeners and a few
 * process facts. Writing to a stream and to a file share one loop, reading standard input and a
 * file another, so short transfers and interrupted calls are handled in one place. Listening
 * sockets are kept open until the process ends.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "service/tests/cores/fake_core_system.h"

namespace mirvel::fake_core {

namespace {

bool write_fd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A signal came before any byte was moved, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Appends to `out` without clearing it; after a failure the bytes already read stay there.
bool read_fd_to_end(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::vector<int> listeners;

}  // namespace

void write_stream(int stream, const std::string& text) { (void)write_fd(stream == 2 ? 2 : 1, text); }

void close_output() {
  ::close(1);
  ::close(2);
}

bool read_stdin(std::string& out) { return read_fd_to_end(0, out); }

int create_new_file(const std::string& path) {
  // O_EXCL makes the check and the creation one step: of two processes racing for a path, only one
  // gets 1.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  return errno == EEXIST ? 0 : -1;
}

bool write_file(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = write_fd(fd, content);
  ::close(fd);
  // A short write never reaches the rename, so the old file stays as it was.
  return written && ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool read = read_fd_to_end(fd, out);
  ::close(fd);
  return read;
}

std::string listen_on(const std::string& address, int port, bool udp) {
  in_addr addr{};
  if (::inet_pton(AF_INET, address.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    return "refusing to listen outside loopback: " + address;
  }
  int s = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  int one = 1;
  // A UDP port with this set would be shared with any other socket that sets it too.
  if (!udp) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (!udp && ::listen(s, 16) != 0)) {
    return "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
  }
  listeners.push_back(s);
  return {};
}

bool stdin_is_null_device() {
  struct stat in{}, null{};
  if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
  // A terminal is a character device too, but with another device number.
  return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

void wait_forever() {
  for (;;) ::pause();
}

}  // namespace mirvel::fake_core
