#include "harness/program_session.h"

#include <cstdio>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/testing/pipe_text.h"
#include "platform/testing/process_groups.h"
#include "platform/testing/read_file.h"

namespace mirvel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folds both ways of ending into one number, as a shell does: exit code 3 stays 3, and an end by
// SIGKILL (signal 9) becomes 128 + 9 = 137.
int shell_status(const platform::ExitStatus& st) { return st.signalled ? 128 + st.code : st.code; }

namespace {

platform::Processes& processes() {
  // Built on the first call and kept until this process exits, because the reference returned
  // points into it.
  static const auto env = platform::make_system_env(platform::ProcessEnvironment());
  return env->processes();
}

// Starts a program in a process group of its own with `env` as its whole environment and
// standard input on the null device; `out` and `err` append to `output_file` when they ask for
// a file. Nothing when it cannot start.
std::optional<platform::ChildProcess> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            platform::Stdio out, platform::Stdio err,
                                            const fs::path& output_file = {}) {
  // The `true` asks for the process group of its own; kill_process_group() on the child's pid
  // relies on it.
  platform::SpawnOptions o{platform::Stdio::null_device, out, err, env, true, output_file};
  // The program is looked up on this process's PATH, not on the one in `env`. argv must hold at
  // least the program's name, and the rest become its arguments.
  auto child = processes().spawn(program_file(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  if (!child) return std::nullopt;
  return std::move(*child);
}


// The first line a pipe carries, without its LF.
std::string first_line(platform::PipeReadEnd& in) {
  std::string line;
  char c;
  // Reading a byte at a time leaves whatever follows the LF in the pipe. The loop also ends on a
  // read error or at the end of the stream, so a writer that ends without a word gives an empty
  // string. There is no time limit: it blocks until one of these happens.
  for (auto n = in.read({&c, 1}); n && *n == 1 && c != '\n'; n = in.read({&c, 1})) line += c;
  return line;
}

// Hands on a chosen few variables, so the HOME and DISPLAY of whoever runs the tests do not reach
// the children. A variable that is not set is left out and not passed as empty.
std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (const char* key : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"}) {
    if (const char* v = std::getenv(key)) env.push_back(std::string(key) + "=" + v);
  }
  return env;
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(MIRVEL_TEST_BIN_DIR) + "/" + name; }

std::string program_file(const std::string& name) {
  // A name with a slash is already a path and skips the search.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  // The first folder with a regular file of that name wins, and empty elements are skipped: with
  // PATH "/a::/b" it tries /a and then /b. The error code keeps an unreadable folder from
  // throwing.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / name, ec)) return (fs::path(dir) / name).string();
  }
  // Not found: the bare name goes back, and the failure shows when the caller tries to start it.
  return name;
}

namespace {

// One request line to the service's socket and its reply line.
std::string pipe_request(const std::string& path, const std::string& line, std::chrono::milliseconds limit) {
  // Failures on the way give an empty reply, which service_call() turns into "<unreachable>".
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Splits the limit into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. The
    // timeout holds for each read and not for the whole reply, and a zero here would mean no
    // timeout at all.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out = line + "\n";
    // MSG_NOSIGNAL makes a peer that has gone away an error here, where SIGPIPE would end the test
    // process.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
      char buf[4096];
      while (reply.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
      }
    }
  }
  close(fd);
  // Without an LF find() gives npos and the whole text is returned, so a reply cut off by the
  // timeout reaches the caller as it stands and fails to parse there.
  return reply.substr(0, reply.find('\n'));
}

bool copy_executable(const std::string& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // Mode 0755, set outright so that the copy can be run whatever mode the source file had.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec, ec);
  return !ec;
}

}  // namespace

// Lays out a folder with the service and its companions, starts the service and waits up to 30
// seconds. Afterwards ready_ is true if it answered; stopped_ is true with a status if it ended
// first; neither is set if the setup failed or the time ran out.
ServiceRun::ServiceRun(std::vector<std::string> extra_env, const std::string& desktop) {
  if (root_.path().empty()) return;
  std::error_code ec;
  // Others need read and search rights on the root, or a process under another user could not
  // reach the programs inside.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec, ec);
  for (const auto& dir : {install_dir(), home(), records()}) fs::create_directories(dir, ec);
  fs::path app = install_dir();
  // The fakes are copied under the names xray and sing-box, beside the service. One failed copy
  // ends the setup with child_ empty, which wait() and stop() take as nothing to do.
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
  const fs::path log = root() + "/service.log";
  { std::ofstream empty(log); }  // for this run
  child_ = spawn({(app / "mirvel-service").string(), "run"}, env, platform::Stdio::append_file,
                 platform::Stdio::append_file, log);
  if (!child_) return;
  // An ASan build of the service takes a moment before its pipe answers.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    // Only "<unreachable>" counts as not yet up; a reply that does not parse still proves that
    // something is listening.
    if (call({{"cmd", "status"}}, 2s)["state"] != "<unreachable>") {
      ready_ = true;
      return;
    }
    // Looked at after each failed call, so a service that dies at the start ends the wait at once
    // and not after 30 seconds.
    auto st = child_->try_wait();
    if (st && *st) {
      stopped_ = true;
      status_ = shell_status(**st);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

ServiceRun::~ServiceRun() { stop(); }

// The root the service itself was given, in a form that fits a Program's `extra_env`, so both work
// on the same folder.
std::vector<std::string> ServiceRun::program_env() const { return {"MIRVEL_ROOT=" + root()}; }

// One profile whose server is on the loopback address, so a connection made with it stays on this
// machine. The link's fragment is the `name` percent-encoded, with %20 for each space; change the
// two together.
nlohmann::json loopback_server_profiles() {
  // The fragment names the channel, as the service reports it back.
  return nlohmann::json::array({{{"id", "de-1"},
                                 {"name", "🇩🇪 Trojan RelayRU"},
                                 {"link", "trojan://pass@127.0.0.1:4432?sni=de2.example.net"
                                          "#%F0%9F%87%A9%F0%9F%87%AA%20Trojan%20RelayRU"}}});
}

nlohmann::json service_call(const std::string& root, const nlohmann::json& request, std::chrono::milliseconds limit) {
  // dump() without an indent writes no line breaks, so the request is one line, as the socket's
  // protocol needs.
  std::string reply = pipe_request(root + "/run/mirvel/MirvelService", request.dump(), limit);
  if (reply.empty()) return {{"state", "<unreachable>"}};
  // With exceptions off a malformed text gives a discarded value. Both failure answers carry a
  // "state", so callers can read that field without first asking whether the call worked.
  auto answer = nlohmann::json::parse(reply, nullptr, false);
  if (answer.is_discarded()) return {{"state", "<bad reply>"}, {"reply", reply}};
  return answer;
}

nlohmann::json ServiceRun::call(const nlohmann::json& request, std::chrono::milliseconds limit) {
  return service_call(root(), request, limit);
}

// Gives the service's own state or one of the markers in angle brackets, so a failed comparison in
// a test shows what went wrong.
std::string ServiceRun::state() {
  auto reply = call({{"cmd", "status"}});
  return reply.value("state", "<no state>");
}

nlohmann::json ServiceRun::wait_for_status(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < end) {
    last = call({{"cmd", "status"}});
    // The predicate also sees the "<unreachable>" and "<bad reply>" answers and has to cope with
    // them.
    if (pred(last)) return last;
    std::this_thread::sleep_for(100ms);
  }
  // Out of time: the last status goes back although the predicate refused it, so the caller must
  // check it again. It is null if the limit left no time to ask.
  return last;
}

std::string ServiceRun::log() const { return platform::testing::read_file(root() + "/service.log", ""); }

std::optional<int> ServiceRun::wait(std::chrono::milliseconds limit) {
  // A status once learnt is kept, as a child can be reaped only once. A service that never started
  // gives nullopt.
  if (status_ || !child_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto st = child_->try_wait();
    if (st && *st) {
      status_ = shell_status(**st);
      return status_;
    }
    // The deadline is checked after the poll, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Ends the service from gentle to hard: a disconnect request while it still answers, a terminate
// with ten seconds to act on it, then a kill for the whole group. A second call, such as the
// destructor's after a test's own, only returns the status.
std::optional<int> ServiceRun::stop() {
  if (stopped_ || !child_) return status_;
  stopped_ = true;
  if (!status_) {
    if (ready_) call({{"cmd", "disconnect"}});
    (void)child_->terminate();
    (void)wait(10s);
  }
  // Cores it started are in its process group; none may outlive the test.
  platform::testing::kill_process_group(child_->pid());
  // The service did not end in its ten seconds. It is killed and reaped, but status_ stays empty,
  // which tells the test that it had to be forced.
  if (!status_) (void)child_->kill_and_wait();
  return status_;
}

namespace {

// MIRVEL_TEST_X_DISPLAYS="FIRST-LAST": the display numbers a machine shared with others leaves
// to these tests; without it the server takes the first free one.
std::vector<std::string> allowed_displays() {
  const char* range = std::getenv("MIRVEL_TEST_X_DISPLAYS");
  int first = 0, last = -1;
  // No range, or one that does not parse, gives a single empty entry: one try without naming a
  // display. "90-92" gives ":90", ":91" and ":92"; a reversed range gives no entries and so no
  // server.
  if (!range || std::sscanf(range, "%d-%d", &first, &last) != 2) return {""};
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n) out.push_back(":" + std::to_string(n));
  return out;
}

}  // namespace

XServer::XServer() {
  for (const std::string& wanted : allowed_displays()) {
    // The server writes the display's number to its standard output, which is a pipe here, once
    // it is ready; one that cannot have the display it was given ends without a word.
    std::vector<std::string> argv = {"Xvfb"};
    if (!wanted.empty()) argv.push_back(wanted);
    // -noreset keeps the server from resetting when its last client leaves, so one program can
    // follow another on the same display.
    for (const char* a : {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}) {
      argv.emplace_back(a);
    }
    server_ = spawn(argv, base_env(), platform::Stdio::pipe, platform::Stdio::null_device);
    // If Xvfb itself cannot be started, another display number would not help.
    if (!server_) return;
    output_ = server_->take_stdout();
    // Blocks until the server has written its number or has closed the pipe by ending.
    std::string number = output_ ? first_line(*output_) : "";
    if (!number.empty()) {
      // A first line of "90" makes the display ":90". The pipe stays open in output_ for as long
      // as the server runs.
      display_ = ":" + number;
      return;
    }
    (void)server_->terminate();
    (void)server_->wait();
    // Clears the failed try before the next number, so that the destructor does not deal with a
    // server already waited for.
    server_.reset();
    output_.reset();
  }
}

XServer::~XServer() {
  if (server_) {
    (void)server_->terminate();
    (void)server_->wait();
  }
}

// Saves the whole root window as a PNG in the build folder with ImageMagick's import. It waits for
// the tool, so the file is finished on return; a failure does not fail the test.
void XServer::screenshot(const std::string& name) const {
  fs::path dir = fs::path(MIRVEL_BINARY_DIR) / "screenshots";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::vector<std::string> env = base_env();
  env.push_back("DISPLAY=" + display_);
  auto import = spawn({"import", "-window", "root", (dir / (name + ".png")).string()}, env, platform::Stdio::inherit,
                      platform::Stdio::inherit);
  if (import) (void)import->wait();
}

ScratchFolder::ScratchFolder() {
  std::string t = (fs::temp_directory_path() / "mirvel-program-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, hence the writable data(). On failure
  // path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(t.data())) path_ = t;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::vector<std::string> Program::environment(const std::string& display, const std::string& home,
                                              WebEngine engine) {
  std::vector<std::string> env;
  env.push_back("HOME=" + home);
  env.push_back("XDG_DATA_HOME=" + home + "/data");
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_CACHE_HOME=" + home + "/cache");
  env.push_back("XDG_RUNTIME_DIR=" + home + "/runtime");
  env.push_back("APPDATA=" + home + "/appdata");
  // The constructor and adopt() build the same path for socket_; the three must stay alike or
  // control() finds no socket.
  env.push_back("MIRVEL_TEST_CONTROL=" + home + "/control.sock");
  env.push_back("NO_AT_BRIDGE=1");
  if (engine == WebEngine::tests) {
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  }
  // GTK and WebKit keep caches for the life of the process; they are not the program's leaks.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  // Left out when empty, so the program sees no DISPLAY at all and not one with an empty value.
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

// Starts the program and returns without waiting for it to come up; the first control() call does
// that by trying to connect.
Program::Program(const std::string& binary, const std::string& display, const std::string& home,
                 std::vector<std::string> extra_env, WebEngine engine) {
  std::error_code ec;
  fs::create_directories(fs::path(home) / "runtime", ec);
  // The XDG rules ask for a runtime folder that only its owner can enter, mode 0700.
  fs::permissions(fs::path(home) / "runtime", fs::perms::owner_all, ec);
  socket_ = home + "/control.sock";
  // The object's address in the name keeps apart the output of two programs that run on one home
  // at the same time.
  stderr_path_ = home + "/stderr-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
  std::vector<std::string> env = base_env();
  for (auto& e : environment(display, home, engine)) env.push_back(std::move(e));
  for (auto& e : extra_env) env.push_back(std::move(e));
  { std::ofstream empty(stderr_path_); }  // for this run
  // The child is dbus-run-session, so pid_ is the bus wrapper's and the program is one of its
  // descendants. Standard output goes to the same file as standard error.
  child_ = spawn({"dbus-run-session", "--", binary}, env, platform::Stdio::append_file, platform::Stdio::append_file,
                 stderr_path_);
  if (child_) pid_ = static_cast<int>(child_->pid());
}

std::unique_ptr<Program> Program::adopt(int pid, const std::string& home) {
  // The default constructor is private, which rules out make_unique. With child_ empty and
  // adopted_ set, the other methods know that there is no child to reap.
  std::unique_ptr<Program> p(new Program());
  p->pid_ = pid;
  p->adopted_ = true;
  p->socket_ = home + "/control.sock";
  return p;
}

Program::~Program() {
  if (fd_ >= 0) close(fd_);
  // Once the status is known the pid may belong to another process, so nothing is killed then.
  if (pid_ > 0 && !status_) {
    // An adopted program runs in a session of its own, whose group holds its helpers too.
    const auto id = static_cast<uint32_t>(pid_);
    // A program started here leads its own group, so its pid is the group's id. For an adopted one
    // the group has to be looked up.
    std::optional<uint32_t> group = adopted_ ? platform::testing::process_group_of(id) : id;
    // With no group to kill, the single process is killed by its pid.
    if (!group || !platform::testing::kill_process_group(*group)) {
      if (auto opened = processes().open(id)) (void)opened->kill();
    }
    if (child_) (void)child_->kill_and_wait();
  }
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  // An adopted program is no child of this process and cannot be waited for, so its pid is opened
  // again and again until it is gone. Only not_found counts as its end; another error, such as a
  // refused access, does not.
  while (adopted_ && std::chrono::steady_clock::now() < end) {
    auto opened = processes().open(static_cast<uint32_t>(pid_));
    if (!opened && opened.error().kind() == ErrorKind::not_found) {
      status_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  while (!adopted_ && child_ && std::chrono::steady_clock::now() < end) {
    auto st = child_->try_wait();
    if (st && *st) {
      // Recorded before the group is killed, so the status is the run's own end and not that of
      // the clean-up.
      status_ = shell_status(**st);
      platform::testing::kill_process_group(child_->pid());  // the session bus of the run
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

int Program::kill_now() {
  if (!status_ && child_) {
    // The group holds the wrapper, the bus and the program. The wait that follows reaps the
    // wrapper, whose SIGKILL gives the status 137.
    platform::testing::kill_process_group(child_->pid());
    auto st = child_->wait();
    status_ = st ? shell_status(*st) : -1;
  }
  return status_.value_or(-1);
}

std::string Program::standard_error() const { return platform::testing::read_file(stderr_path_, ""); }

// Sends one request line and reads one answer line over a connection kept in fd_ between calls.
// Connecting counts against `limit` too.
nlohmann::json Program::control(const nlohmann::json& request, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The program makes its socket some time after it starts, so a missing or refusing one is tried
  // again every 50 ms, each time with a new descriptor.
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
  // What connecting left of the limit, but at least a second: after 18.5 s of 20 s it is 1 s and
  // 500000 µs, and after 19.7 s the remaining 300 ms are raised to 1000 ms. The floor also keeps
  // out zero, which would switch the timeout off.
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
    // A timeout ends up here as well as a closed connection. The connection must go in both cases,
    // since a late answer would otherwise be read as the answer to the next request.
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
    // Null and false keep it asking; 0 and an empty string count as reached, unlike in JavaScript.
    if (last.value("ok", false) && !last["value"].is_null() && last["value"] != false) return last["value"];
    if (wait(0ms)) break;
    std::this_thread::sleep_for(100ms);
  }
  // Out of time: the last request's error text if it had one, otherwise null. An error text is not
  // `true`, so callers waiting for a condition compare with true.
  return last.is_object() && last.contains("error") ? last["error"] : nlohmann::json(nullptr);
}

// Reads /proc once into a table of parents and children, then walks down from pid_. Helpers at any
// depth are found, also below the bus wrapper.
std::set<int> Program::page_processes() const {
  // The kernel keeps 15 bytes of a process's name.
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and the read; it is skipped.
    if (!std::getline(stat, line)) continue;
    // The name stands in brackets and may hold spaces and brackets itself, so the last ")" closes
    // it: "12 (a) b) S 1" gives the name "a) b", the state S and the parent 1.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    // Zombies and dead processes keep an entry for a while but no longer run, so they are not
    // counted.
    if (state == 'Z' || state == 'X') continue;
    children[parent].push_back(std::stoi(name));
    names[std::stoi(name)] = line.substr(open + 1, close - open - 1);
  }
  std::set<int> found;
  std::vector<int> todo{pid_};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    for (int child : children[pid]) {
      // "WebKitWebProcess" has 16 characters, so the kernel's copy lacks the last one.
      if (names[child] == "WebKitWebProces") found.insert(child);
      todo.push_back(child);
    }
  }
  return found;
}

bool sign_in_with_email_code(Program& program, const std::string& email, const std::string& code) {
  // Setting a value from a script fires no event, so the input event is sent by hand for the page
  // to notice. requestSubmit() runs the form's checks and its submit handler, which submit() would
  // pass over. dump() makes the text a quoted JavaScript string, with any quotes in it escaped.
  auto type_and_send = [&program](const std::string& text) {
    program.eval("const f = document.querySelector('#field'); f.value = " + nlohmann::json(text).dump() +
                 "; f.dispatchEvent(new Event('input', {bubbles: true})); "
                 "document.querySelector('#form').requestSubmit(); return null;");
  };
  // The longest wait of the four, as it also covers the start of the program.
  if (program.wait_for("document.querySelector('#cta-login') !== null", 60s) != true) return false;
  program.eval("document.querySelector('#cta-login').click(); return null;");
  if (program.wait_for("document.querySelector('#field[type=email]') !== null", 20s) != true) return false;
  type_and_send(email);
  // Both steps use an element with the id "field". Without waiting for the code field's own class,
  // the code could be typed into the e-mail field.
  if (program.wait_for("document.querySelector('#field.field--code') !== null", 20s) != true) return false;
  type_and_send(code);
  // While #top is missing, ?. makes the whole expression undefined, and wait_for() asks again.
  return program.wait_for("document.querySelector('#top')?.textContent.includes('30 дней') && "
                          "document.querySelector('#power') !== null && !document.querySelector('#field')",
                          20s) == true;
}

ApiStandIn::ApiStandIn(const std::string& folder, const std::string& host_name, std::vector<std::string> extra_args)
    : folder_(folder), host_(host_name) {
  std::vector<std::string> argv = {"node", std::string(MIRVEL_SOURCE_DIR) + "/ui/tests/api-stand-in/cli.mjs", "--https",
                                   "--host-name", host_name, "--dir", folder};
  for (auto& a : extra_args) argv.push_back(std::move(a));
  // The stand-in ends when its standard input closes: the write end stays with this object.
  auto child = processes().spawn(program_file(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()),
                                 {platform::Stdio::pipe, platform::Stdio::pipe, platform::Stdio::inherit});
  if (!child) return;
  child_ = std::move(*child);
  stdin_ = child_->take_stdin();
  auto out = child_->take_stdout();
  std::string line = out ? first_line(*out) : "";
  auto info = nlohmann::json::parse(line, nullptr, false);
  // A first line such as {"port": 40123} sets port_; an empty line, other JSON or a port that is
  // not an integer leaves it as it was.
  if (info.is_object() && info.contains("port") && info["port"].is_number_integer()) port_ = info["port"];
}

ApiStandIn::~ApiStandIn() {
  stdin_.reset();
  if (child_) {
    (void)child_->terminate();
    (void)child_->wait();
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
  // With a body curl sends a POST, without one a GET. The file keeps the JSON off the command
  // line, and --data-binary sends it byte for byte.
  if (body) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(body_file, std::ios::binary) << *body;
    argv.insert(argv.end(), {"-H", "content-type: application/json", "--data-binary", "@" + body_file});
  }
  argv.push_back("https://" + host + "/__stand-in" + op);
  auto curl = spawn(argv, base_env(), platform::Stdio::pipe, platform::Stdio::inherit);
  if (!curl) return "";
  auto out = curl->take_stdout();
  // Read to the end before waiting: an answer larger than the pipe holds would block curl, and the
  // wait would not return.
  std::string text = out ? platform::testing::read_to_end(*out) : "";
  (void)curl->wait();
  return text;
}

}  // namespace

bool ApiStandIn::set_state(const nlohmann::json& fields) const {
  // Only the exact body "{}" is success, so a curl that failed and gave an empty text counts as
  // false.
  return stand_in_control(folder_, host_, port_, "/state", fields.dump()) == "{}";
}

std::vector<std::string> ApiStandIn::routes() const {
  std::vector<std::string> out;
  std::string text = stand_in_control(folder_, host_, port_, "/requests", std::nullopt);
  auto log = nlohmann::json::parse(text, nullptr, false);
  // An answer that is no list gives an empty result, which looks the same as no requests so far.
  if (!log.is_array()) return out;
  for (const auto& r : log) out.push_back(r.value("route", ""));
  return out;
}

}  // namespace mirvel::testing
