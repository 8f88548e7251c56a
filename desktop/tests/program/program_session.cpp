#include "program_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd,
          int keep_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  (void)keep_fd;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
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

std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (const char* key : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"}) {
    if (const char* v = std::getenv(key)) env.push_back(std::string(key) + "=" + v);
  }
  return env;
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(MIRVEL_TEST_BIN_DIR) + "/" + name; }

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
  close(fds[1]);
  std::string number;
  char c;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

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
  int pid = spawn({"import", "-window", "root", (dir / (name + ".png")).string()}, env, -1, -1);
  if (pid > 0) waitpid(pid, nullptr, 0);
}

ScratchFolder::ScratchFolder() {
  std::string t = (fs::temp_directory_path() / "mirvel-program-XXXXXX").string();
  if (mkdtemp(t.data())) path_ = t;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

Program::Program(const std::string& binary, const std::string& display, const std::string& home,
                 std::vector<std::string> extra_env) {
  std::error_code ec;
  fs::create_directories(fs::path(home) / "runtime", ec);
  fs::permissions(fs::path(home) / "runtime", fs::perms::owner_all, ec);
  socket_ = home + "/control.sock";
  stderr_path_ = home + "/stderr-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
  std::vector<std::string> env = base_env();
  env.push_back("HOME=" + home);
  env.push_back("XDG_DATA_HOME=" + home + "/data");
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_CACHE_HOME=" + home + "/cache");
  env.push_back("XDG_RUNTIME_DIR=" + home + "/runtime");
  env.push_back("APPDATA=" + home + "/appdata");
  env.push_back("MIRVEL_TEST_CONTROL=" + socket_);
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  // GTK and WebKit keep caches for the life of the process; they are not the program's leaks.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  for (auto& e : extra_env) env.push_back(std::move(e));
  int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn({"dbus-run-session", "--", binary}, env, err, err);
  close(err);
}

Program::~Program() {
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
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

std::string Program::standard_error() const {
  std::ifstream in(stderr_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line = request.dump() + "\n";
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
  return nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
}

nlohmann::json Program::eval(const std::string& js) { return control({{"op", "eval"}, {"window", "main"}, {"js", js}}); }

nlohmann::json Program::wait_for(const std::string& js, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < end) {
    last = eval("return (" + js + ") ?? null;");
    if (last.value("ok", false) && !last["value"].is_null() && last["value"] != false) return last["value"];
    if (wait(0ms)) break;
    std::this_thread::sleep_for(100ms);
  }
  return last.is_object() && last.contains("error") ? last["error"] : nlohmann::json(nullptr);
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
  if (posix_spawnp(&pid, "node", &actions, nullptr, a.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char c;
  while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  auto info = nlohmann::json::parse(line, nullptr, false);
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

std::vector<std::string> ApiStandIn::routes() const {
  // Asked through curl, which trusts the stand-in's root only for this call.
  std::string command = "curl -s --cacert '" + folder_ + "/ca.pem' --connect-to " + host_ + ":443:127.0.0.1:" +
                        std::to_string(port_) + " https://" + host_ + "/__stand-in/requests";
  std::vector<std::string> out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  pclose(f);
  auto log = nlohmann::json::parse(text, nullptr, false);
  if (!log.is_array()) return out;
  for (const auto& r : log) out.push_back(r.value("route", ""));
  return out;
}

}  // namespace mirvel::testing
