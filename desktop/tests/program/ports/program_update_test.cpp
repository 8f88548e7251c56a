// The update road end to end: the real program with the real page under Xvfb, the API stand-in
// over HTTPS announcing a newer version with both executables, and the real service installed
// through the service manager with the test doubles of the cores. The page downloads and checks
// both parts, the service swaps them and restarts itself, starts the new program in the
// person's session, and the new page greets the person and brings the tunnel back.
//
// The service manager stand-in needs root; the new executables must carry the build's release
// signature, so the test skips where the build trusts a key it cannot sign with.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "desktop/app_info.h"
#include "platform/env.h"
#include "platform/testing/leftover_processes.h"
#include "platform/testing/process_groups.h"
#include "platform/testing/runs_as_root.h"
#include "harness/core_doubles.h"
#include "harness/program_session.h"
#include "platform/testing/eventually.h"
#include "shell/test_control.h"
#include "platform/testing/read_file.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNewVersion = "0.2.0";
constexpr const char* kNotes = "Быстрее подключение";

using platform::testing::read_file;

platform::Processes& processes() {
  static const auto env = platform::make_system_env(platform::ProcessEnvironment());
  return env->processes();
}

// Starts a program with `env` as its whole environment and its streams on the null device.
std::optional<platform::ChildProcess> start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto child = processes().spawn(program_file(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()),
                                 {platform::Stdio::null_device, platform::Stdio::null_device,
                                  platform::Stdio::null_device, env});
  if (!child) return std::nullopt;
  return std::move(*child);
}

// Runs a program to its end within `limit`; its exit code, or -1.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::chrono::milliseconds limit = 60s) {
  auto child = start(argv, env);
  if (!child) return -1;
  int code = -1;
  platform::testing::eventually([&] {
    auto st = child->try_wait();
    if (st && *st && !(*st)->signalled) code = (*st)->code;
    return !st || *st;
  }, limit, 20ms);
  return code;  // the child is killed and reaped as it goes
}

// The processes running `exe`.
std::vector<int> running(const fs::path& exe) {
  std::vector<int> out;
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(exe, ec);
  auto snapshot = processes().snapshot(platform::SnapshotDetail::names_and_paths);
  if (!snapshot) return out;
  for (const auto& p : *snapshot) {
    if (p.exe == wanted) out.push_back(static_cast<int>(p.pid));
  }
  return out;
}

class ProgramUpdate : public ::testing::Test {
protected:
  void SetUp() override {
    if (!platform::testing::runs_as_root()) GTEST_SKIP() << "the service manager stand-in needs root";
    if (std::string(MIRVEL_TEST_SIGNING_KEY).empty() || !fs::exists(MIRVEL_TEST_SIGNING_KEY)) {
      GTEST_SKIP() << "this build trusts a key the tests cannot sign with";
    }
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    const fs::path root = root_.path().string();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& dir : {install_, home_, records_, root / "new", root / "tmp", root / "run/systemd/seats",
                                root / "run/systemd/sessions"}) {
      fs::create_directories(dir);
    }
    copy(program_path("mirvel-service"), install_ / "mirvel-service");
    copy(program_path("mirvel-desktop-hooked"), install_ / "mirvel-desktop");
    copy(program_path("fake-xray"), install_ / "xray");
    copy(program_path("fake-sing-box"), install_ / "sing-box");
    sign(install_ / "mirvel-service", "mirvel-service", std::string(app_info::VERSION));
    sign(install_ / "mirvel-desktop", "mirvel-desktop", std::string(app_info::VERSION));
    // The new version: the same programs with bytes of their own, signed for this build.
    new_app_ = renewed("mirvel-desktop-hooked", "mirvel-desktop");
    new_service_ = renewed("mirvel-service", "mirvel-service");

    api_.emplace(api_folder_.path().string(), std::string(app_info::API_HOST),
                 std::vector<std::string>{"--account", "demo@mirvel.test", "--code", "246810", "--file", new_app_.filename().string() + "=" + new_app_.string(), "--file",
                                          new_service_.filename().string() + "=" + new_service_.string()});
    ASSERT_TRUE(api_->ok()) << "the API stand-in did not start";
    ASSERT_TRUE(api_->set_state({{"profiles", loopback_server_profiles()}, {"manifest", manifest(kNewVersion)}}));

    // The person at the machine is this test's user, on the test's display. A program the
    // service starts in that session takes the test's environment from the relocated root.
    std::ofstream(root / "run/systemd/seats/seat0") << "ACTIVE=c7\n";
    std::ofstream(root / "run/systemd/sessions/c7") << "UID=" << platform::testing::this_user_id() << "\nDISPLAY=" << x_.display() << "\n";
    bus_ = home_ / "bus";
    bus_daemon_ = start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_.string()}, program_env());
    std::ofstream session_env(root / shell::TEST_SESSION_ENV_FILE);
    for (const auto& line : Program::environment(x_.display(), home_.string())) session_env << line << "\n";
    for (const auto& line : program_env()) session_env << line << "\n";
    session_env << "DBUS_SESSION_BUS_ADDRESS=unix:path=" << bus_.string() << "\n";
    session_env.close();

    ASSERT_EQ(run({(install_ / "mirvel-service").string(), "install"}, service_env()), 0) << service_log();
    ASSERT_EQ(wait_for_service("disconnected").value("state", ""), "disconnected") << service_log();
  }

  void TearDown() override {
    if (IsSkipped() || root_.path().string().empty()) return;
    program_.reset();
    for (int pid : running(install_ / "mirvel-desktop")) {
      platform::testing::kill_process_group(static_cast<uint32_t>(pid));
    }
    if (fs::exists(install_ / "mirvel-service")) run({(install_ / "mirvel-service").string(), "uninstall"}, service_env());
    // What the update road started and a failed step left behind: the service, its cores.
    platform::testing::kill_processes_under(processes(), root_.path().string());
    bus_daemon_.reset();  // killed and reaped
  }


  json manifest(const std::string& version) const {
    const std::string files = "https://127.0.0.1:" + std::to_string(api_->port()) + "/files/";
    return {{"latestVersionName", version},
            {"downloadUrl", files + "mirvel-setup-" + version + ".exe"},
            {"sha256", std::string(64, 'a')},
            {"releaseNotes", kNotes},
            {"update",
             {{"appUrl", files + new_app_.filename().string()},
              {"appSha256", sha256_hex(read_file(new_app_))},
              {"serviceUrl", files + new_service_.filename().string()},
              {"serviceSha256", sha256_hex(read_file(new_service_))}}}};
  }

  std::vector<std::string> program_env() const {
    std::vector<std::string> env = api_->program_env();
    env.push_back("MIRVEL_ROOT=" + root_.path().string());
    env.push_back("TMPDIR=" + root_.path().string() + "/tmp");
    return env;
  }

  std::vector<std::string> service_env() const {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "MIRVEL_ROOT=" + root_.path().string(),
                                    "MIRVEL_FAKE_CORE_RECORDS=" + records_.string()};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    return env;
  }

  std::string service_log() const { return read_file(root_.path().string() + "/var/lib/mirvel-scm/MirvelService.log"); }

  json wait_for_service(const std::string& state, std::chrono::milliseconds limit = 30s) {
    return platform::testing::until([&] { return service_call(root_.path().string(), {{"cmd", "status"}}); },
                                    [&](const json& last) { return last.value("state", "") == state; }, limit, 100ms);
  }

  void copy(const std::string& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }

  void sign(const fs::path& file, const std::string& program, const std::string& version) {
    ASSERT_EQ(run({program_path("mirvel-sign"), "sign", "--program", program, "--version", version,
                   MIRVEL_TEST_SIGNING_KEY, file.string()},
                  {}),
              0)
        << file;
  }

  // `built` with bytes of its own, as `program` of the new version.
  fs::path renewed(const std::string& built, const std::string& program) {
    const std::string name = program + "-" + std::string(kNewVersion);
    fs::path p = root_.path().string() + "/new/" + name;
    copy(program_path(built), p);
    std::ofstream(p, std::ios::app | std::ios::binary) << "\nnew build " << name << "\n";
    sign(p, program, std::string(kNewVersion));
    return p;
  }

  std::string text(const std::string& selector) {
    auto v = program_->eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
    return v.value("ok", false) && v["value"].is_string() ? v["value"].get<std::string>() : "<none>";
  }

  std::string wait_for_text(const std::string& selector, const std::string& prefix,
                            std::chrono::milliseconds limit = 30s) {
    program_->wait_for("document.querySelector(" + json(selector).dump() + ")?.textContent.startsWith(" +
                           json(prefix).dump() + ")",
                       limit);
    return text(selector);
  }

  void shoot(const std::string& name) {
    program_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); "
                   "await new Promise((done) => setTimeout(done, 400)); return null;");
    x_.screenshot(name);
  }

  int xray_starts() const { return service::testing::xray_starts(records_); }

  XServer x_;
  platform::testing::ScratchDir root_, api_folder_;
  const fs::path install_ = root_.path().string() + "/opt/mirvel", home_ = root_.path().string() + "/home",
                 records_ = root_.path().string() + "/records";
  fs::path new_app_, new_service_, bus_;
  std::optional<platform::ChildProcess> bus_daemon_;
  std::optional<ApiStandIn> api_;
  std::unique_ptr<Program> program_;
};

TEST_F(ProgramUpdate, BothPartsAreInstalledAndTheRestartedPageReconnects) {
  const std::string old_app = read_file(install_ / "mirvel-desktop");
  const std::string old_service = read_file(install_ / "mirvel-service");
  program_ = std::make_unique<Program>((install_ / "mirvel-desktop").string(), x_.display(), home_.string(),
                                       program_env());
  ASSERT_EQ(program_->wait_for("document.querySelector('#power') !== null", 60s), true) << program_->standard_error();
  ASSERT_TRUE(sign_in_with_email_code(*program_, "demo@mirvel.test", "246810")) << program_->standard_error();
  ASSERT_EQ(wait_for_text("#stage-rest .status", "Не подключено"), "Не подключено");
  ASSERT_EQ(program_->eval("document.querySelector('#power').click(); return null;")["ok"], true);
  EXPECT_EQ(wait_for_text("#stage-rest .status", "Защищено").rfind("Защищено", 0), 0u) << text("#stage-rest .status");
  EXPECT_EQ(wait_for_service("connected").value("state", ""), "connected");

  // Both parts come down without a click; the bar offers the install once both are checked.
  // Checking two sanitizer builds of the programs takes a while on a busy machine.
  EXPECT_EQ(wait_for_text("#update-bar .update__text", "Версия", 120s),
            std::string("Версия ") + kNewVersion + " готова — " + kNotes)
      << program_->standard_error();
  EXPECT_EQ(text("#do-update"), "Установить");
  shoot("e2e-life-update-ready");
  auto routes = api_->routes();
  for (const fs::path& part : {new_app_, new_service_}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), "GET /files/" + part.filename().string()), routes.end())
        << part.filename();
  }

  // Once installed, the new program is current: the manifest names its version from then on.
  ASSERT_TRUE(api_->set_state({{"manifest", {{"latestVersionName", "0.1.20"}, {"downloadUrl", "x.exe"},
                                             {"sha256", std::string(64, 'a')}, {"releaseNotes", ""}}}}));
  ASSERT_EQ(program_->eval("document.querySelector('#do-update').click(); return null;")["ok"], true);
  EXPECT_EQ(program_->wait(30s), 0) << program_->standard_error();
  const int first_pid = program_->pid();
  program_.reset();

  // The service swaps both, restarts itself through the manager and starts the new program.
  const std::vector<int> relaunched = platform::testing::until(
      [&] {
        std::vector<int> now = running(install_ / "mirvel-desktop");
        std::erase(now, first_pid);
        return now;
      },
      [](const std::vector<int>& now) { return !now.empty(); }, 60s, 100ms);
  ASSERT_EQ(relaunched.size(), 1u) << service_log();
  EXPECT_EQ(read_file(install_ / "mirvel-desktop"), read_file(new_app_));
  EXPECT_EQ(read_file(install_ / "mirvel-service"), read_file(new_service_));
  EXPECT_EQ(read_file(install_ / "mirvel-desktop.old"), old_app);
  EXPECT_EQ(read_file(install_ / "mirvel-service.old"), old_service);

  program_ = Program::adopt(relaunched.front(), home_.string());
  // The greeting stands for the page's first 6 s. A machine so slow that the test first reaches
  // the page later can only see that the page took the mark that carries it.
  json greeting = program_->wait_for(
      "document.querySelector('#update-bar')?.textContent.startsWith('Обновлено до') || performance.now() > 6000",
      30s);
  ASSERT_EQ(greeting, true) << "the new program's page never answered";
  if (text("#update-bar").rfind("Обновлено до", 0) == 0) {
    EXPECT_EQ(text("#update-bar"), std::string("Обновлено до ") + kNewVersion);
    shoot("e2e-life-update-greeting");
  } else {
    EXPECT_EQ(program_->eval("return localStorage.getItem('mirvel.justUpdated');")["value"], json(nullptr));
    EXPECT_EQ(text("#update-bar"), "");
  }
  // The tunnel went down with the old service; the new page waits for the new one and reconnects.
  EXPECT_EQ(wait_for_text("#stage-rest .status", "Защищено", 40s).rfind("Защищено", 0), 0u) << text("#stage-rest .status");
  EXPECT_EQ(wait_for_service("connected").value("state", ""), "connected") << service_log();
  EXPECT_EQ(xray_starts(), 2);
  // The service that answers is the new one, started again through the service manager.
  EXPECT_EQ(running(install_ / "mirvel-service").size(), 1u);
  EXPECT_FALSE(fs::exists(install_ / "update-pending.json"));
  shoot("e2e-life-update-reconnected");

  program_->control({{"op", "tray-event"}, {"menu", "quit"}});
  EXPECT_TRUE(program_->wait(20s).has_value());
}

}  // namespace
}  // namespace mirvel::testing
