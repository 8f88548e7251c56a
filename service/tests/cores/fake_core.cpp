// A stand-in for one proxy core (xray or sing-box, chosen at build time) that tests run in its
// place. It checks its command line, records what it was given, listens on the loopback ports its
// configuration names and then follows a script. It never creates a network adapter, a route or a
// firewall rule, and never touches an address outside 127.0.0.0/8.
//
// Environment:
//   MIRVEL_FAKE_CORE_RECORDS  folder for the records; without it nothing is recorded and every
//                             start counts as the first.
//   MIRVEL_FAKE_XRAY_SCRIPT / MIRVEL_FAKE_SING_BOX_SCRIPT
//                             steps separated by ";", run in order after the start (without
//                             the variable: the file <records>/<core>.script); a step
//                             "N?step" runs only on start N. After the last step the core stays up
//                             until it is killed. Steps:
//     out:TEXT / err:TEXT  one line on stdout / stderr (escapes \n \r \t \\ \xHH; \x3b for ";")
//     raw:TEXT             TEXT on stdout without a line feed
//     sleep:MS             pause
//     exit:CODE            exit at once with CODE
//     flood:N / eflood:N   N lines of 100 bytes on stdout / stderr, then the record "flood-done"
//     close-out            close stdout and stderr
//     exit-at-once:CODE    exit before the configuration is read, wherever the step stands
//     never-read           stay up without ever reading the configuration, wherever it stands
//
// Records, for start number n (counted per core in the records folder):
//   <core>-<n>.argv    the arguments, each followed by a line feed
//   <core>-<n>.pid     the process id
//   xray-<n>.config    every byte read from standard input (xray)
//   sing-box-<n>.config  the configuration file's bytes (sing-box)
//   <core>-<n>.ready   written once the configuration is read and the ports are open
//   <core>-<n>.flood-done
//
// Exit codes of its own: 2 bad command line, 3 unreadable configuration, 4 a port that cannot be
// opened, 5 standard input is not the null device (sing-box).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kind = FAKE_CORE_KIND;
std::string records;
int start_number = 1;

void write_fd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

[[noreturn]] void fail(int code, const std::string& why) {
  write_fd(2, "fake-" + kind + ": " + why + "\n");
  std::_Exit(code);
}

void record(const std::string& what, const std::string& content) {
  if (records.empty()) return;
  std::string path = records + "/" + kind + "-" + std::to_string(start_number) + "." + what;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(6, "cannot record " + path);
  write_fd(fd, content);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

// Claims the next start number: the first "<core>-<n>.start" that did not exist yet.
void count_start() {
  if (records.empty()) return;
  for (int n = 1;; ++n) {
    std::string path = records + "/" + kind + "-" + std::to_string(n) + ".start";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      start_number = n;
      return;
    }
    if (errno != EEXIST) fail(6, "cannot count starts in " + records);
  }
}

std::string read_fd_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(3, std::string("read failed: ") + std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::vector<int> listeners;

void listen_on(const std::string& address, int port) {
  in_addr addr{};
  if (::inet_pton(AF_INET, address.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    fail(4, "refusing to listen outside loopback: " + address);
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 16) != 0) {
    fail(4, "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  listeners.push_back(s);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

void flood(int fd, long lines) {
  std::string line(99, 'f');
  line += '\n';
  for (long i = 0; i < lines; ++i) write_fd(fd, line);
  record("flood-done", "");
}

void run_script(const std::string& script) {
  size_t pos = 0;
  while (pos <= script.size()) {
    size_t end = script.find(';', pos);
    if (end == std::string::npos) end = script.size();
    std::string step = script.substr(pos, end - pos);
    pos = end + 1;
    if (step.empty()) continue;
    size_t q = step.find('?');
    if (q != std::string::npos && q > 0 && step.find_first_not_of("0123456789") == q) {
      if (std::stoi(step.substr(0, q)) != start_number) continue;
      step = step.substr(q + 1);
    }
    size_t colon = step.find(':');
    std::string verb = step.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") write_fd(1, unescape(arg) + "\n");
    else if (verb == "err") write_fd(2, unescape(arg) + "\n");
    else if (verb == "raw") write_fd(1, unescape(arg));
    else if (verb == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    else if (verb == "exit") std::_Exit(std::stoi(arg));
    else if (verb == "flood") flood(1, std::stol(arg));
    else if (verb == "eflood") flood(2, std::stol(arg));
    else if (verb == "exit-at-once") continue;
    else if (verb == "close-out") {
      ::close(1);
      ::close(2);
    } else fail(2, "unknown script step: " + step);
  }
}

bool stdin_is_null_device() {
  struct stat in{}, null{};
  if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
  return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

}  // namespace

int run(int argc, char** argv) {
  if (const char* r = std::getenv("MIRVEL_FAKE_CORE_RECORDS")) records = r;
  count_start();
  std::string argv_text;
  for (int i = 0; i < argc; ++i) argv_text += std::string(argv[i]) + "\n";
  record("argv", argv_text);
  record("pid", std::to_string(::getpid()));

  std::string script;
  std::string var = kind == "xray" ? "MIRVEL_FAKE_XRAY_SCRIPT" : "MIRVEL_FAKE_SING_BOX_SCRIPT";
  if (const char* s = std::getenv(var.c_str())) {
    script = s;
  } else if (!records.empty()) {
    int fd = ::open((records + "/" + kind + ".script").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      script = read_fd_to_end(fd);
      ::close(fd);
    }
  }
  for (size_t at = script.find("exit-at-once:"); at != std::string::npos;
       at = script.find("exit-at-once:", at + 1)) {
    if (at == 0 || script[at - 1] == ';') std::_Exit(std::stoi(script.substr(at + 13)));
  }
  for (size_t at = script.find("never-read"); at != std::string::npos; at = script.find("never-read", at + 1)) {
    if (at == 0 || script[at - 1] == ';') {
      for (;;) ::pause();
    }
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json config;
  if (kind == "xray") {
    if (args != std::vector<std::string>{"run", "-c", "stdin:"}) fail(2, "bad command line");
    // All of standard input first, as the real core reads its configuration.
    std::string text = read_fd_to_end(0);
    record("config", text);
    config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) fail(3, "configuration is not a JSON object");
    if (config.contains("inbounds")) {
      for (const auto& in : config["inbounds"]) {
        if (in.contains("listen") && in.contains("port")) {
          listen_on(in["listen"].get<std::string>(), in["port"].get<int>());
        }
      }
    }
  } else {
    if (args.size() != 4 || args[0] != "run" || args[1] != "-c" || args[3] != "--disable-color" ||
        args[2].empty() || args[2][0] != '/') {
      fail(2, "bad command line");
    }
    if (!stdin_is_null_device()) fail(5, "standard input is not the null device");
    int fd = ::open(args[2].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(3, "cannot open " + args[2]);
    std::string text = read_fd_to_end(fd);
    ::close(fd);
    record("config", text);
    config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) fail(3, "configuration is not a JSON object");
  }
  record("ready", "");

  run_script(script);
  for (;;) ::pause();
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fail(2, std::string("bad input: ") + e.what());
  }
}
