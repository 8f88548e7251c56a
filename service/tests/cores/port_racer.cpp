// Another program after a core's port, for the tests of the ports the service holds between two
// runs of the cores. It asks for the port as a squatter would, with address and port sharing
// both asked for, on 127.0.0.1.
//
//   port-racer once PORT [udp]   one attempt: exit 0 when it had the port (TCP: bound and
//                                listening), 1 when the port was in use, 2 on another failure
//   port-racer race PORT RECORD  until killed: an attempt every millisecond until it has the
//                                port, then RECORD.bound is written and every byte any
//                                connection sends is appended to RECORD; exit 2 when
//                                neither can be written

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The socket, or -1 with errno set.
int take(uint16_t port, bool udp) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || (!udp && ::listen(fd, 64) != 0)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

[[noreturn]] void race(uint16_t port, const std::string& record) {
  int listener = -1;
  while ((listener = take(port, false)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int bound = ::open((record + ".bound").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int out = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (bound < 0 || out < 0) std::_Exit(2);  // a race nobody can see the outcome of
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) std::_Exit(2);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (i == 0) {
        if (int c = ::accept(listener, nullptr, nullptr); c >= 0) fds.push_back({c, POLLIN, 0});
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (void)!::write(out, buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  if (mode == "once") {
    const bool udp = argc > 3 && std::string(argv[3]) == "udp";
    int fd = take(port, udp);
    if (fd >= 0) return 0;
    return errno == EADDRINUSE ? 1 : 2;
  }
  if (mode == "race" && argc > 3) race(port, argv[3]);
  return 2;
}
