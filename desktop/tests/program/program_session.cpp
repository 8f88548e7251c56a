#include "program_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mirvel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Answers the child's pid, or -1 when it could not be started. Standard input is /dev/null; a
// negative out_fd or err_fd leaves that stream shared with the test.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd,
          int keep_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 clears close-on-exec on the copy, so descriptors opened with O_CLOEXEC reach the child as
  // 0, 1 and 2 while the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  (void)keep_fd;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid. The kill(-pid_, …) calls further down
  // depend on this.
  posix_spawnattr_setpgroup(&attr, 0);
  // These arrays only borrow the characters of argv and env, so both must stay unchanged until
  // posix_spawnp returns. Each ends with a null pointer, as exec requires.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &actions, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(devnull);
  return rc == 0 ? pid : -1;
}

// Passes on just these variables, and only those that are set. HOME, DISPLAY and the rest of the
// tester's session therefore stay out of the child unless a caller adds them.
std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (const char* key : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"}) {
    if (const char* v = std::getenv(key)) env.push_back(std::string(key) + "=" + v);
  }
  return env;
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(MIRVEL_TEST_BIN_DIR) + "/" + name; }

namespace {

// One request line to the service's socket and its reply line.
std::string pipe_request(const std::string& path, const std::string& line, std::chrono::milliseconds limit) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array, so the path has to fit into it together with its terminating zero.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. The
    // limit holds for each read, not for the whole reply.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out = line + "\n";
    // Without MSG_NOSIGNAL, a peer that has already closed would end the test process with SIGPIPE
    // instead of giving an error here.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
      char buf[4096];
      // A stream socket may deliver one line in several pieces, so reading goes on until the
      // newline. End of stream, an error or the timeout stops it early.
      while (reply.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
      }
    }
  }
  close(fd);
  // Without a newline find() gives npos and substr() keeps everything, so a reply cut short is
  // returned as far as it came.
  return reply.substr(0, reply.find('\n'));
}

// Replaces an existing file and sets its mode to exactly 0755. Failures come back as false, not as
// exceptions.
bool copy_executable(const std::string& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec, ec);
  return !ec;
}

}  // namespace

// Lays out an install folder under the root, starts the service from it and returns once it
// answers, ends, or 30 seconds have passed. Only an answer sets ready_; after a failed copy or
// start pid_ names no process and stop() has nothing to do.
ServiceRun::ServiceRun(std::vector<std::string> extra_env, const std::string& desktop) {
  if (root_.path().empty()) return;
  std::error_code ec;
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec, ec);
  for (const auto& dir : {install_dir(), home(), records()}) fs::create_directories(dir, ec);
  fs::path app = install_dir();
  // The fake cores get the names xray and sing-box, and whichever desktop binary the caller chose
  // is installed as mirvel-desktop.
  if (!copy_executable(program_path("mirvel-service"), app / "mirvel-service") ||
      !copy_executable(program_path("fake-xray"), app / "xray") ||
      !copy_executable(program_path("fake-sing-box"), app / "sing-box") ||
      !copy_executable(program_path(desktop), app / "mirvel-desktop")) {
    return;
  }
  std::vector<std::string> env = base_env();
  env.push_back("MIRVEL_ROOT=" + root());
  env.push_back("MIRVEL_FAKE_CORE_RECORDS=" + records());
  env.push_back("TMPDIR=" + root());
  for (auto& e : extra_env) env.push_back(std::move(e));
  // Standard output and standard error share this file, which log() reads back. The child holds
  // its own copies, so the descriptor can be closed right after the start.
  int out = open((root() + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn({(app / "mirvel-service").string(), "run"}, env, out, out);
  close(out);
  if (pid_ <= 0) return;
  // An ASan build of the service takes a moment before its pipe answers.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    // Any reply counts as ready, even one that is not valid JSON, because service_call() uses
    // "<unreachable>" only when nothing came back.
    if (call({{"cmd", "status"}}, 2s)["state"] != "<unreachable>") {
      ready_ = true;
      return;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child has been reaped here and its pid may be used again, so stop() must not signal it
      // any more.
      stopped_ = true;
      // Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

ServiceRun::~ServiceRun() { stop(); }

// The same root the constructor gives the service, for a program that is to work with this
// instance.
std::vector<std::string> ServiceRun::program_env() const { return {"MIRVEL_ROOT=" + root()}; }

// One profile whose link points at port 4432 of this machine. The link's fragment is the name in
// percent-encoding, so the two have to change together.
nlohmann::json loopback_server_profiles() {
  // The fragment names the channel, as the service reports it back.
  return nlohmann::json::array({{{"id", "de-1"},
                                 {"name", "🇩🇪 Trojan RelayRU"},
                                 {"link", "trojan://pass@127.0.0.1:4432?sni=de2.example.net"
                                          "#%F0%9F%87%A9%F0%9F%87%AA%20Trojan%20RelayRU"}}});
}

// Does not throw on a missing or malformed reply: both become an object whose "state" is a marker
// in angle brackets, so callers can compare states without a separate error path.
nlohmann::json service_call(const std::string& root, const nlohmann::json& request, std::chrono::milliseconds limit) {
  std::string reply = pipe_request(root + "/run/mirvel/MirvelService", request.dump(), limit);
  if (reply.empty()) return {{"state", "<unreachable>"}};
  auto answer = nlohmann::json::parse(reply, nullptr, false);
  if (answer.is_discarded()) return {{"state", "<bad reply>"}, {"reply", reply}};
  return answer;
}

nlohmann::json ServiceRun::call(const nlohmann::json& request, std::chrono::milliseconds limit) {
  return service_call(root(), request, limit);
}

std::string ServiceRun::state() {
  auto reply = call({{"cmd", "status"}});
  return reply.value("state", "<no state>");
}

// Also hands the predicate the "<unreachable>" and "<bad reply>" markers, so it must cope with
// objects that hold little else. At the deadline the last answer is returned although it did not
// match; the caller has to check it again.
nlohmann::json ServiceRun::wait_for_status(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < end) {
    last = call({{"cmd", "status"}});
    if (pred(last)) return last;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// Reads what has been written so far, also while the service runs. A missing log gives an empty
// string.
std::string ServiceRun::log() const {
  std::ifstream in(root() + "/service.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Can be called repeatedly: the first call does the work and later ones, the destructor's
// included, answer the stored status. The order goes from gentle to hard: disconnect request,
// SIGTERM with ten seconds to end, then SIGKILL to the group.
std::optional<int> ServiceRun::stop() {
  if (stopped_ || pid_ <= 0) return status_;
  stopped_ = true;
  // A service that never answered would only use up the request's time limit here.
  if (ready_) call({{"cmd", "disconnect"}});
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Cores it started are in its process group; none may outlive the test.
  kill(-pid_, SIGKILL);
  // Without a status the service outlasted the ten seconds and was ended by the SIGKILL above. It
  // is still reaped, but status_ stays empty, so nullopt tells the caller that it did not stop by
  // itself.
  if (!status_) waitpid(pid_, nullptr, 0);
  return status_;
}

// Blocks until the X server has written its display number, which it does once it is ready for
// clients, or has closed the pipe by ending.
XServer::XServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  // The write end must survive exec; the read end not.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp", "-noreset"};
  int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(argv, base_env(), quiet, quiet);
  close(quiet);
  // The test's own write end must be closed before reading. Otherwise the pipe would stay open
  // after a failed start and the read below would wait forever.
  close(fds[1]);
  std::string number;
  char c;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // A line "99" gives ":99". With no digits display_ stays empty, and ok() is false.
  if (!number.empty()) display_ = ":" + number;
}

// Waits after the signal so that no zombie is left and the display is released before the next
// server starts.
XServer::~XServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void XServer::screenshot(const std::string& name) const {
  fs::path dir = fs::path(MIRVEL_BINARY_DIR) / "screenshots";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::vector<std::string> env = base_env();
  env.push_back("DISPLAY=" + display_);
  // Waiting for the command means the picture is complete when this returns. A missing or failing
  // import goes unreported, so a screenshot cannot fail a test.
  int pid = spawn({"import", "-window", "root", (dir / (name + ".png")).string()}, env, -1, -1);
  if (pid > 0) waitpid(pid, nullptr, 0);
}

ScratchFolder::ScratchFolder() {
  std::string t = (fs::temp_directory_path() / "mirvel-program-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, hence the mutable buffer. On failure
  // path_ stays empty and the destructor removes nothing.
  if (mkdtemp(t.data())) path_ = t;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// Points every per-user folder below `home`, so runs with the same home share their stored data
// and runs with different homes share none of it.
std::vector<std::string> Program::environment(const std::string& display, const std::string& home) {
  std::vector<std::string> env;
  env.push_back("HOME=" + home);
  env.push_back("XDG_DATA_HOME=" + home + "/data");
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_CACHE_HOME=" + home + "/cache");
  env.push_back("XDG_RUNTIME_DIR=" + home + "/runtime");
  env.push_back("APPDATA=" + home + "/appdata");
  // Has to be the same path that the constructor and adopt() store in socket_, or control() would
  // never connect.
  env.push_back("MIRVEL_TEST_CONTROL=" + home + "/control.sock");
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  // GTK and WebKit keep caches for the life of the process; they are not the program's leaks.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

// pid_ is the pid of dbus-run-session, with the program as its child. dbus-run-session passes on
// the program's exit status, so wait() still reports the program's result. Success of the start is
// not checked here; it shows in the first wait() or control().
Program::Program(const std::string& binary, const std::string& display, const std::string& home,
                 std::vector<std::string> extra_env) {
  std::error_code ec;
  fs::create_directories(fs::path(home) / "runtime", ec);
  // A runtime directory must be accessible to its owner alone, as the XDG rules demand.
  fs::permissions(fs::path(home) / "runtime", fs::perms::owner_all, ec);
  socket_ = home + "/control.sock";
  // The object's address keeps the files apart when two Program objects live at once in the same
  // home.
  stderr_path_ = home + "/stderr-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
  std::vector<std::string> env = base_env();
  for (auto& e : environment(display, home)) env.push_back(std::move(e));
  for (auto& e : extra_env) env.push_back(std::move(e));
  int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn({"dbus-run-session", "--", binary}, env, err, err);
  close(err);
}

// Wraps a running process that this object did not start. It is usually no child of the test, so
// waitpid cannot be used on it, and adopted_ switches the other methods to probing. No output file
// is known, so standard_error() has nothing to read.
std::unique_ptr<Program> Program::adopt(int pid, const std::string& home) {
  std::unique_ptr<Program> p(new Program());
  p->pid_ = pid;
  p->adopted_ = true;
  p->socket_ = home + "/control.sock";
  return p;
}

Program::~Program() {
  if (fd_ >= 0) close(fd_);
  // A stored status means the process is already gone and its pid may belong to another, so
  // nothing is signalled then.
  if (pid_ > 0 && !status_) {
    // An adopted program runs in a session of its own, whose group holds its helpers too.
    pid_t group = adopted_ ? getpgid(pid_) : pid_;
    // The group is used only when that cannot hit anything else. getpgid() gives -1 on failure, a
    // group of 1 would turn into kill(-1), which addresses every process it may signal, and the
    // test's own group would end the test run. In those cases just pid_ gets the signal.
    kill(group > 1 && group != getpgrp() ? -group : pid_, SIGKILL);
    if (!adopted_) waitpid(pid_, nullptr, 0);
  }
}

// Once an end has been seen, status_ answers every later call. Until then a call polls up to
// `limit` and leaves status_ empty on a timeout, so it can simply be called again.
std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (adopted_ && std::chrono::steady_clock::now() < end) {
    // Signal 0 delivers nothing and only asks whether the pid exists. Another error, such as
    // EPERM, means that it does, so ESRCH alone counts as ended. The exit code of a process that
    // is no child cannot be read, hence the -1.
    if (kill(pid_, 0) != 0 && errno == ESRCH) {
      status_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  while (!adopted_ && std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      kill(-pid_, SIGKILL);  // the session bus of the run
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Ends the program without a chance to clean up, along with its session bus, and blocks until it
// is reaped. The result is normally 137 (128 + 9), or the earlier status if it had already ended.
// Needs a program started by this object, since group pid_ and waitpid both depend on that.
int Program::kill_now() {
  if (!status_) {
    kill(-pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return *status_;
}

// Holds the standard output too, because the constructor sends both streams to the same file.
std::string Program::standard_error() const {
  std::ifstream in(stderr_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The connection stays open in fd_ and serves later requests as well. The first request retries
// every 50 ms, since the program creates its socket some time after it starts.
nlohmann::json Program::control(const nlohmann::json& request, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (fd_ < 0 && std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      break;
    }
    close(fd);
    if (wait(0ms)) return {{"ok", false}, {"error", "the program ended"}};
    std::this_thread::sleep_for(50ms);
  }
  if (fd_ < 0) return {{"ok", false}, {"error", "no control socket"}};
  // A request that is never answered fails the test instead of hanging it.
  auto left = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()), 1000ms);
  // If connecting took 19.7 s of a 20 s limit, the remaining 300 ms are raised to 1 s. The lower
  // bound also keeps the value from being zero, which would turn the receive timeout off.
  timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line = request.dump() + "\n";
  // Dropping the connection after a timeout also keeps a late answer from being read as the reply
  // to the next request.
  auto lost = [this](const char* why) {
    // A connection to an instance that is going away: the next request connects afresh.
    close(fd_);
    fd_ = -1;
    return nlohmann::json{{"ok", false}, {"error", why}};
  };
  if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return lost("write");
  std::string answer;
  char buf[4096];
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return lost("the program closed the control socket");
    answer.append(buf, size_t(n));
  }
  // Each request gets one line, so anything after the newline is dropped. Text that is not JSON
  // gives a discarded value instead of an exception.
  return nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
}

nlohmann::json Program::eval(const std::string& js) { return control({{"op", "eval"}, {"window", "main"}, {"js", js}}); }

nlohmann::json Program::wait_for(const std::string& js, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < end) {
    last = eval("return (" + js + ") ?? null;");
    // Only null and false keep the wait going; 0 and an empty string are returned as answers.
    if (last.value("ok", false) && !last["value"].is_null() && last["value"] != false) return last["value"];
    if (wait(0ms)) break;
    std::this_thread::sleep_for(100ms);
  }
  // After a timeout the result is the last error text, or null if the expression merely stayed
  // false or null. Comparing the result with true therefore covers both failures.
  return last.is_object() && last.contains("error") ? last["error"] : nlohmann::json(nullptr);
}

// Walks through the page's sign-in form and gives up with false at the first step that does not
// appear in time. Each step waits for its element before acting, because the page builds it only
// after the previous one.
bool sign_in_with_email_code(Program& program, const std::string& email, const std::string& code) {
  auto type_and_send = [&program](const std::string& text) {
    // Assigning f.value fires no event, so the input event is sent by hand for the page to notice
    // the text. Dumping the text as JSON yields a quoted and escaped script literal: a"b becomes
    // "a\"b".
    program.eval("const f = document.querySelector('#field'); f.value = " + nlohmann::json(text).dump() +
                 "; f.dispatchEvent(new Event('input', {bubbles: true})); "
                 "document.querySelector('#form').requestSubmit(); return null;");
  };
  if (program.wait_for("document.querySelector('#cta-login') !== null", 60s) != true) return false;
  program.eval("document.querySelector('#cta-login').click(); return null;");
  if (program.wait_for("document.querySelector('#field[type=email]') !== null", 20s) != true) return false;
  type_and_send(email);
  // Both steps use the id #field. Without waiting for the code variant, the code could be typed
  // into the email form that is still showing.
  if (program.wait_for("document.querySelector('#field.field--code') !== null", 20s) != true) return false;
  type_and_send(code);
  return program.wait_for("document.querySelector('#top')?.textContent.includes('30 дней') && "
                          "document.querySelector('#power') !== null && !document.querySelector('#field')",
                          20s) == true;
}

ApiStandIn::ApiStandIn(const std::string& folder, const std::string& host_name, std::vector<std::string> extra_args)
    : folder_(folder), host_(host_name) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> argv = {"node", std::string(MIRVEL_SOURCE_DIR) + "/ui/tests/api-stand-in/cli.mjs", "--https",
                                   "--host-name", host_name, "--dir", folder};
  for (auto& a : extra_args) argv.push_back(std::move(a));
  // The stand-in ends when its standard input closes: the write end stays with this object.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> a;
  for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  // Unlike spawn(), this passes the test's full environment and leaves the child in the test's own
  // process group, so it must be signalled by its pid alone.
  if (posix_spawnp(&pid, "node", &actions, nullptr, a.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With this copy closed, the read below sees the end of the stream if node exits without
  // printing a line.
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char c;
  while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto info = nlohmann::json::parse(line, nullptr, false);
  // A line {"port": 40123} sets port_ to 40123. An empty or broken line parses to a discarded
  // value, which is no object.
  if (info.is_object() && info.contains("port") && info["port"].is_number_integer()) port_ = info["port"];
}

ApiStandIn::~ApiStandIn() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> ApiStandIn::program_env() const {
  return {"MIRVEL_TEST_API_CA=" + folder_ + "/ca.pem",
          "MIRVEL_TEST_API_CONNECT_TO=" + host_ + ":443:127.0.0.1:" + std::to_string(port_)};
}

namespace {

// One request to the stand-in's control routes through curl, which trusts the stand-in's root
// only for this call; the answer's body.
std::string stand_in_control(const std::string& folder, const std::string& host, int port, const std::string& op,
                             const std::optional<std::string>& body) {
  std::vector<std::string> argv = {"curl", "-s", "--cacert", folder + "/ca.pem", "--connect-to",
                                   host + ":443:127.0.0.1:" + std::to_string(port)};
  const std::string body_file = folder + "/control-body.json";
  if (body) {
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before curl opens it. The name is fixed, so calls for one folder must not overlap.
    std::ofstream(body_file, std::ios::binary) << *body;
    // --data-binary makes curl send a POST; without a body the request remains a GET.
    argv.insert(argv.end(), {"-H", "content-type: application/json", "--data-binary", "@" + body_file});
  }
  argv.push_back("https://" + host + "/__stand-in" + op);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  int pid = spawn(argv, base_env(), out[1], -1);
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  // Reading to the end comes before the wait. The other way round, an answer larger than the
  // pipe's buffer would block curl while this process waits for it.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace

// True only for the exact answer "{}", so a failed curl call, which gives an empty text, counts as
// a refusal.
bool ApiStandIn::set_state(const nlohmann::json& fields) const {
  return stand_in_control(folder_, host_, port_, "/state", fields.dump()) == "{}";
}

std::vector<std::string> ApiStandIn::routes() const {
  std::vector<std::string> out;
  std::string text = stand_in_control(folder_, host_, port_, "/requests", std::nullopt);
  auto log = nlohmann::json::parse(text, nullptr, false);
  // A failed request looks the same to the caller as a log without entries: both give an empty
  // list.
  if (!log.is_array()) return out;
  // An entry without a route becomes an empty string, so the positions still match the order of
  // the requests.
  for (const auto& r : log) out.push_back(r.value("route", ""));
  return out;
}

}  // namespace mirvel::testing
