/*
 * Runs the service from a root folder of its own and exchanges one-line JSON messages with it. The
 * constructor copies the programs in, starts the service in its own process group and asks for its
 * status until it answers or ends; the other methods then build on service_call(). child_, ready_,
 * stopped_ and status_ record how far this came, and stop() reads them to choose what is still to
 * be done.
 */
#include "harness/service_run.h"

#include <filesystem>
#include <fstream>

#include "harness/session_processes.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pipe_dial.h"
#include "platform/testing/process_groups.h"
#include "platform/testing/read_file.h"

namespace mirvel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr fs::perms kReadableByAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec;

bool copy_executable(const std::string& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(to, kReadableByAll, ec);
  return !ec;
}

}  // namespace

nlohmann::json service_call(const std::string& root, const nlohmann::json& request, std::chrono::milliseconds limit) {
  // Waits, as the desktop program does, while every instance serves another client.
  platform::PipeDial d =
      platform::testing::dial_when_free(session::env().pipes(), root + "/run/mirvel/MirvelService", limit);
  // The LF ends the request, and dump() without an indent puts no other line break in it.
  if (d.outcome != platform::PipeDialOutcome::connected || !d.call.send(request.dump() + "\n")) {
    return {{"state", "<unreachable>"}};
  }
  // The dial and the read are each given the whole limit, so a call can take longer than `limit`
  // in all.
  auto read = d.call.read_line(limit);
  std::string reply = read ? *read : "";
  reply = reply.substr(0, reply.find('\n'));
  if (reply.empty()) return {{"state", "<unreachable>"}};
  auto answer = nlohmann::json::parse(reply, nullptr, false);
  // Text that does not parse is kept under "reply", so a failing test can show it.
  if (answer.is_discarded()) return {{"state", "<bad reply>"}, {"reply", reply}};
  return answer;
}

ServiceRun::ServiceRun(std::vector<std::string> extra_env, const std::string& desktop) {
  std::error_code ec;
  fs::permissions(root_.path(), kReadableByAll, ec);
  for (const auto& dir : {install_dir(), home(), records()}) fs::create_directories(dir, ec);
  fs::path app = install_dir();
  // The fakes take the names xray and sing-box beside the service. If a copy fails, child_ stays
  // empty and wait() and stop() have nothing to do.
  if (!copy_executable(program_path("mirvel-service"), app / "mirvel-service") ||
      !copy_executable(program_path("fake-xray"), app / "xray") ||
      !copy_executable(program_path("fake-sing-box"), app / "sing-box") ||
      !copy_executable(program_path(desktop), app / "mirvel-desktop")) {
    return;
  }
  std::vector<std::string> env = session::base_env();
  env.push_back("MIRVEL_ROOT=" + root());
  env.push_back("MIRVEL_FAKE_CORE_RECORDS=" + records());
  env.push_back("TMPDIR=" + root());
  for (auto& e : extra_env) env.push_back(std::move(e));
  const fs::path log = root() + "/service.log";
  { std::ofstream empty(log); }  // for this run
  child_ = session::spawn({(app / "mirvel-service").string(), "run"}, env, platform::Stdio::append_file,
                          platform::Stdio::append_file, log);
  if (!child_) return;
  // An ASan build of the service takes a moment before its pipe answers; one that ends first
  // has failed to start.
  platform::testing::eventually([&] {
    // The assignment is also the answer that ends the wait. A reply that does not parse counts as
    // up, since something is listening.
    if (call({{"cmd", "status"}}, 2s)["state"] != "<unreachable>") return ready_ = true;
    auto st = child_->try_wait();
    if (st && *st) {
      stopped_ = true;
      status_ = shell_status(**st);
    }
    return stopped_;
  }, 30s, 50ms);
}

ServiceRun::~ServiceRun() { stop(); }

std::vector<std::string> ServiceRun::program_env() const { return {"MIRVEL_ROOT=" + root()}; }

nlohmann::json ServiceRun::call(const nlohmann::json& request, std::chrono::milliseconds limit) {
  return service_call(root(), request, limit);
}

std::string ServiceRun::state() {
  auto reply = call({{"cmd", "status"}});
  return reply.value("state", "<no state>");
}

nlohmann::json ServiceRun::wait_for_status(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds limit) {
  // The predicate is also given the "<unreachable>" answer while the service is down and must cope
  // with it.
  return platform::testing::until([&] { return call({{"cmd", "status"}}); }, pred, limit, 100ms);
}

std::string ServiceRun::log() const { return platform::testing::read_file(root() + "/service.log", ""); }

std::optional<int> ServiceRun::wait(std::chrono::milliseconds limit) {
  // A status once learnt is kept, and a service that never started gives nullopt.
  if (status_ || !child_) return status_;
  platform::testing::eventually([&] {
    auto st = child_->try_wait();
    if (st && *st) status_ = shell_status(**st);
    return status_.has_value();
  }, limit, 20ms);
  return status_;
}

std::optional<int> ServiceRun::stop() {
  if (stopped_ || !child_) return status_;
  // Set before the work, so a later call, such as the destructor's, only returns the status.
  stopped_ = true;
  if (!status_) {
    // The disconnect goes out before the terminate, while the service can still answer, and only
    // if it ever did.
    if (ready_) call({{"cmd", "disconnect"}});
    (void)child_->terminate();
    (void)wait(10s);
  }
  // Cores it started are in its process group; none may outlive the test.
  platform::testing::kill_process_group(child_->pid());
  // Still running after its ten seconds: it is killed and reaped, but status_ stays empty, so the
  // caller can tell a forced end from its own.
  if (!status_) (void)child_->kill_and_wait();
  return status_;
}

}  // namespace mirvel::testing
