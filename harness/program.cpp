/*
 * Runs the program under test in a home folder of its own, or adopts one already running there,
 * and drives it over its control socket with one line of JSON per request and per answer. The
 * methods that query the page or the window all go through control(), which connects on first use
 * and keeps the connection. The exit status is stored once it is known, and from then on neither
 * waiting nor the destructor touches the process again. Polling stops early when the program has
 * ended, so a crash does not cost the full limit.
 */
#include "harness/program.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "harness/session_processes.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process_groups.h"
#include "platform/testing/read_file.h"

namespace mirvel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the program's data, settings and caches under `home`, so runs with different homes do not
// meet. The control socket's path must match the one the constructor and adopt() put into socket_.
std::vector<std::string> Program::environment(const std::string& display, const std::string& home,
                                              WebEngine engine) {
  std::vector<std::string> env;
  env.push_back("HOME=" + home);
  env.push_back("XDG_DATA_HOME=" + home + "/data");
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_CACHE_HOME=" + home + "/cache");
  env.push_back("XDG_RUNTIME_DIR=" + home + "/runtime");
  env.push_back("APPDATA=" + home + "/appdata");
  env.push_back("MIRVEL_TEST_CONTROL=" + home + "/control.sock");
  env.push_back("NO_AT_BRIDGE=1");
  if (engine == WebEngine::tests) {
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  }
  // GTK and WebKit keep caches for the life of the process; they are not the program's leaks.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

Program::Program(const std::string& binary, const std::string& display, const std::string& home,
                 std::vector<std::string> extra_env, WebEngine engine) {
  std::error_code ec;
  fs::create_directories(fs::path(home) / "runtime", ec);
  // A runtime folder has to be accessible to its owner alone.
  fs::permissions(fs::path(home) / "runtime", fs::perms::owner_all, ec);
  socket_ = home + "/control.sock";
  // The object's address keeps the files of two programs alive in the same home apart.
  stderr_path_ = home + "/stderr-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
  std::vector<std::string> env = session::base_env();
  for (auto& e : environment(display, home, engine)) env.push_back(std::move(e));
  for (auto& e : extra_env) env.push_back(std::move(e));
  { std::ofstream empty(stderr_path_); }  // for this run
  // The child is dbus-run-session, which gives the run a session bus of its own and starts the
  // binary beneath it. pid_ is therefore the wrapper's, and page_processes() has to walk down from
  // it.
  child_ = session::spawn({"dbus-run-session", "--", binary}, env, platform::Stdio::append_file,
                          platform::Stdio::append_file, stderr_path_);
  if (child_) pid_ = static_cast<int>(child_->pid());
}

// There is no child handle here, so the exit code cannot be learned: wait() reports -1 once the
// process is gone.
std::unique_ptr<Program> Program::adopt(int pid, const std::string& home) {
  std::unique_ptr<Program> p(new Program());
  p->pid_ = pid;
  p->adopted_ = true;
  p->socket_ = home + "/control.sock";
  return p;
}

Program::~Program() {
  control_.close();
  if (pid_ > 0 && !status_) {
    // An adopted program runs in a session of its own, whose group holds its helpers too.
    const auto id = static_cast<uint32_t>(pid_);
    // A spawned child's pid serves as its group's id; for an adopted program the group is looked
    // up. If that or the group kill fails, the single process is killed instead.
    std::optional<uint32_t> group = adopted_ ? platform::testing::process_group_of(id) : id;
    if (!group || !platform::testing::kill_process_group(*group)) {
      if (auto opened = session::env().processes().open(id)) (void)opened->kill();
    }
    if (child_) (void)child_->kill_and_wait();
  }
}

// Gives no value when the program still runs at the limit. Callers in this file use a limit of 0
// ms to ask whether it has ended.
std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (adopted_) {
    platform::testing::eventually([&] {
      auto opened = session::env().processes().open(static_cast<uint32_t>(pid_));
      // Only "not found" counts as the end; another error, such as a refused access, keeps the
      // wait going.
      if (!opened && opened.error().kind() == ErrorKind::not_found) status_ = -1;
      return status_.has_value();
    }, limit, 20ms);
  } else if (child_) {
    platform::testing::eventually([&] {
      auto st = child_->try_wait();
      if (st && *st) {
        status_ = shell_status(**st);
        platform::testing::kill_process_group(child_->pid());  // the session bus of the run
      }
      return status_.has_value();
    }, limit, 20ms);
  }
  return status_;
}

// Acts only on a program this object spawned. An adopted one is left running, and the answer is
// its stored status or -1.
int Program::kill_now() {
  if (!status_ && child_) {
    platform::testing::kill_process_group(child_->pid());
    auto st = child_->wait();
    status_ = st ? shell_status(*st) : -1;
  }
  return status_.value_or(-1);
}

std::string Program::standard_error() const { return platform::testing::read_file(stderr_path_, ""); }

// Failures to connect, send or receive come back as {"ok": false, "error": ...}, so callers can
// poll through them. The limit covers connecting and the answer together.
nlohmann::json Program::control(const nlohmann::json& request, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  if (!control_.connected()) {
    // The socket comes up with the program's main loop.
    bool ended = false;
    platform::PipeDial d;
    platform::testing::eventually([&] {
      d = session::env().pipes().dial(socket_);
      // The process is checked only after a failed dial, so a program that can still be reached is
      // never reported as ended.
      ended = d.outcome != platform::PipeDialOutcome::connected && wait(0ms).has_value();
      return d.outcome == platform::PipeDialOutcome::connected || ended;
    }, limit, 50ms);
    if (ended) return {{"ok", false}, {"error", "the program ended"}};
    if (d.outcome != platform::PipeDialOutcome::connected) return {{"ok", false}, {"error", "no control socket"}};
    control_ = std::move(d.call);
  }
  auto lost = [this](const char* why) {
    // A connection to an instance that is going away: the next request connects afresh.
    control_.close();
    return nlohmann::json{{"ok", false}, {"error", why}};
  };
  if (!control_.send(request.dump() + "\n")) return lost("write");
  // A request that is never answered fails the test instead of hanging it.
  auto left = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()), 1000ms);
  auto answer = control_.read_line(left);
  // A line without its line feed was cut off by the end of the connection, so it is not parsed.
  if (!answer || !answer->ends_with('\n')) return lost("the program closed the control socket");
  answer->pop_back();
  // With exceptions turned off, a malformed answer gives a discarded value instead of throwing.
  return nlohmann::json::parse(*answer, nullptr, false);
}

// `js` is run as a function body, so it needs a return statement to give a value.
nlohmann::json Program::eval(const std::string& js) { return control({{"op", "eval"}, {"window", "main"}, {"js", js}}); }

// `js` is an expression here. Null and false mean "not yet", while 0 and an empty string count as
// an answer. At the limit the result is the last error, or null, so callers that expect true
// should compare with true.
nlohmann::json Program::wait_for(const std::string& js, std::chrono::milliseconds limit) {
  nlohmann::json last;
  platform::testing::eventually([&] {
    // An undefined result becomes null, which JSON can carry.
    last = eval("return (" + js + ") ?? null;");
    if (last.value("ok", false) && !last["value"].is_null() && last["value"] != false) return true;
    return wait(0ms).has_value();
  }, limit, 100ms);
  if (last.value("ok", false) && !last["value"].is_null() && last["value"] != false) return last["value"];
  return last.is_object() && last.contains("error") ? last["error"] : nlohmann::json(nullptr);
}

// A failed request has no "value", so the lookup gives null; that equals neither true nor false
// and the polling goes on.
nlohmann::json Program::visible_becomes(bool wanted, std::chrono::milliseconds limit) {
  return platform::testing::until([&] { return control({{"op", "window"}})["value"]["visible"]; },
                                  [&](const nlohmann::json& v) { return v == wanted; }, limit, 50ms);
}

// Repeats the close request, giving the page 1.5 s after each one. The expression has to yield
// exactly true: another value ends the inner wait but not this loop.
nlohmann::json Program::close_until(const std::string& js, std::chrono::milliseconds limit) {
  return platform::testing::until(
      [&] {
        control({{"op", "close"}});
        return wait_for(js, 1500ms);
      },
      [](const nlohmann::json& seen) { return seen == true; }, limit, 0ms);
}

// Takes one pass over /proc to map parents to children, then walks down from pid_, because the
// page processes may sit several levels below it.
std::set<int> Program::page_processes() const {
  // The kernel keeps 15 bytes of a process's name.
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can vanish between the listing and this read.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may contain some itself, hence the first opening and the
    // last closing one: "12 (a) b) S 7" gives the name "a) b", state S and parent 7.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    // Zombies and dead processes no longer count as running pages.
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
      // "WebKitWebProcess" has 16 characters, so its last one is missing here.
      if (names[child] == "WebKitWebProces") found.insert(child);
      todo.push_back(child);
    }
  }
  return found;
}

// Each step waits for the element it needs before acting, and the first one that fails to appear
// ends the sign-in with false.
bool sign_in_with_email_code(Program& program, const std::string& email, const std::string& code) {
  auto type_and_send = [&program](const std::string& text) {
    // Dumping the text as JSON makes it a quoted script literal, whatever characters it holds.
    // Setting a value from script fires no input event, so one is dispatched; requestSubmit,
    // unlike submit, runs the form's submit handlers.
    program.eval("const f = document.querySelector('#field'); f.value = " + nlohmann::json(text).dump() +
                 "; f.dispatchEvent(new Event('input', {bubbles: true})); "
                 "document.querySelector('#form').requestSubmit(); return null;");
  };
  if (program.wait_for("document.querySelector('#cta-login') !== null", 60s) != true) return false;
  program.eval("document.querySelector('#cta-login').click(); return null;");
  if (program.wait_for("document.querySelector('#field[type=email]') !== null", 20s) != true) return false;
  type_and_send(email);
  if (program.wait_for("document.querySelector('#field.field--code') !== null", 20s) != true) return false;
  type_and_send(code);
  // Success needs the signed-in text and the power control present and the entry field gone, so a
  // page still showing the code form does not pass.
  return program.wait_for("document.querySelector('#top')?.textContent.includes('30 дней') && "
                          "document.querySelector('#power') !== null && !document.querySelector('#field')",
                          20s) == true;
}

}  // namespace mirvel::testing
