// The update road through a real service in a relocated root: the installed service, the
// desktop program's double sending the request, the swap, the restart through the service
// manager and the start of the new desktop program in the signed-in person's session.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "harness/installed_service.h"
#include "platform/testing/leftover_processes.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/pipe_call.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/core_programs.h"
#include "service/self_update.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"
#include "platform/testing/system_processes.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::scm;
using platform::testing::eventually;
using platform::testing::nothing_happens_for;
using platform::testing::read_file;

constexpr uint32_t kNobody = 65534;

std::string digest(const fs::path& p) {
  static auto env = platform::make_system_env(platform::ProcessEnvironment());
  auto d = file_sha256(env->files(), p);
  return d ? *d : std::string("<unreadable>");
}

// "key=value" lines of a start record of the desktop double.
std::map<std::string, std::string> record(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A snapshot of the install folder: names and contents.
std::map<std::string, std::string> folder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

class UpdateRoadTest : public testing::InstalledServiceTest {
protected:
  void SetUp() override {
    // Whatever the service installs must carry the build's release signature.
    if (!mirvel::testing::build_signing_key()) GTEST_SKIP() << "this build trusts a key the tests cannot sign with";
    InstalledServiceTest::SetUp();
    if (IsSkipped()) return;
    // The person is "nobody" unless the scratch folder is closed to others.
    session_uid_ = kNobody;
    for (fs::path p = root_->path().parent_path(); p != p.root_path(); p = p.parent_path()) {
      std::error_code ec;
      const fs::file_status st = fs::status(p, ec);
      if (!ec && (st.permissions() & fs::perms::others_exec) == fs::perms::none) {
        session_uid_ = platform::testing::this_user_id();
      }
    }
    records_ = root_->path() / "desktop-records";
    fresh_ = root_->path() / "new";
    fs::create_directories(records_);
    fs::create_directories(fresh_);
    // The relaunched desktop program runs as the person and records its start here.
    fs::permissions(records_, fs::perms::all);
    fs::copy_file(bin_ / "fake-desktop", install_ / desktop_file());
    sign(install_ / desktop_file(), "mirvel-desktop", std::string(build_version()));
    sign(service_exe(), "mirvel-service", std::string(build_version()));
    write_session(session_uid_);
  }

  void TearDown() override {
    InstalledServiceTest::TearDown();
    // Desktop doubles the service started in the person's session are no children of the test:
    // until none runs from the root any more.
    if (root_) {
      eventually([&] { return platform::testing::kill_processes_under(env_->processes(), root_->path()) == 0; });
    }
  }

  static std::string service_file() { return platform::exe_file_name("mirvel-service"); }
  static std::string desktop_file() { return platform::exe_file_name("mirvel-desktop"); }

  void write_session(uint32_t uid) {
    fs::create_directories(root_->path() / "run/systemd/seats");
    fs::create_directories(root_->path() / "run/systemd/sessions");
    std::ofstream(root_->path() / "run/systemd/seats/seat0") << "ACTIVE=c7\n";
    std::ofstream(root_->path() / "run/systemd/sessions/c7") << "UID=" << uid << "\n";
  }

  void install_service() {
    platform::SpawnOptions o{platform::Stdio::null_device, platform::Stdio::null_device,
                             platform::Stdio::null_device};
    auto child = platform::testing::system_processes().spawn(install_ / service_file(), {"install"}, o);
    ASSERT_TRUE(child.ok());
    std::optional<platform::ExitStatus> ended;
    // "install" waits up to the manager's 30 s start bound itself; wait past it to see its answer.
    ASSERT_TRUE(eventually(
        [&] {
          auto st = child->try_wait();
          if (st.ok() && st->has_value()) ended = **st;
          return ended.has_value();
        },
        45s));
    ASSERT_EQ(ended->code, 0);
    ASSERT_TRUE(eventually([&] { return status().current_state == kStateRunning; }));
  }

  // The release a renewed program is signed as: its program and version.
  struct Release {
    std::string program;
    std::string version = "2.0.0";
  };
  static Release desktop_release() { return {"mirvel-desktop"}; }
  static Release service_release() { return {"mirvel-service"}; }

  // A program that runs like `built` but has a digest of its own; signed as `release` with the
  // build's key unless it is to stay unsigned or another private key is named.
  fs::path renewed(const std::string& built, const std::string& name, std::optional<Release> release,
                   std::optional<fs::path> key = std::nullopt) {
    fs::path p = fresh_ / name;
    fs::copy_file(bin_ / built, p, fs::copy_options::overwrite_existing);
    std::ofstream(p, std::ios::app | std::ios::binary) << "\nnew build " << name << "\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    if (release) sign(p, release->program, release->version, key);
    return p;
  }

  static std::string request(const fs::path& app, const std::string& app_sha, const fs::path& service,
                             const std::string& service_sha, const std::string& version = "2.0.0") {
    return R"({"cmd":"update","version":")" + version + R"(","app_path":")" + app.string() +
           R"(","app_sha256":")" + app_sha + R"(","service_path":")" + service.string() +
           R"(","service_sha256":")" + service_sha + "\"}";
  }

  // Starts the installed desktop program, which sends `line`.
  Result<platform::ChildProcess> start_desktop(const std::string& line) {
    std::ofstream(records_ / "request", std::ios::binary) << line << "\n";
    platform::SpawnOptions o{platform::Stdio::null_device, platform::Stdio::null_device,
                             platform::Stdio::null_device};
    auto child = platform::testing::system_processes().spawn(install_ / desktop_file(), {}, o);
    EXPECT_TRUE(child.ok());
    return child;
  }

  // Starts the installed desktop program, which sends `line`; its reply.
  std::string send_from_desktop(const std::string& line) {
    int before = starts();
    auto child = start_desktop(line);
    const fs::path reply = records_ / (std::to_string(before + 1) + ".reply");
    std::string text;
    eventually([&] {
      text = read_file(reply);
      return text.find('\n') != std::string::npos;
    });
    if (child.ok()) {
      eventually([&] {
        auto st = child->try_wait();
        return st.ok() && st->has_value();
      });
    }
    return text;
  }

  int starts() {
    int n = 0;
    while (fs::exists(records_ / (std::to_string(n + 1) + ".start"))) ++n;
    return n;
  }

  fs::path records_, fresh_;
  uint32_t session_uid_ = kNobody;
};

TEST_F(UpdateRoadTest, RefusedRequestsLeaveTheInstallFolderAlone) {
  install_service();
  const fs::path app = renewed("fake-desktop", "app", desktop_release());
  const fs::path service = renewed("mirvel-service", "service", service_release());
  const std::string good = request(app, digest(app), service, digest(service));
  const auto untouched = folder(install_);

  // Not the installed desktop program: this test process, with a request that would otherwise pass.
  EXPECT_EQ(call(good),
            "{\"state\":\"error\",\"code\":\"update_failed\",\"message\":\"запрос на обновление пришёл "
            "не от установленного приложения Mirvel\"}\n");
  EXPECT_EQ(folder(install_), untouched);

  struct Case {
    const char* what;
    std::string line;
    std::string reply_start;
  };
  const std::string zeros(64, '0');
  // The road to local root: the installed desktop program, driven by anyone, names a program of
  // their own as the new service. Unsigned, or signed with a key other than the makers', it is
  // refused before anything in the install folder changes.
  const fs::path unsigned_service = renewed("mirvel-service", "unsigned-service", std::nullopt);
  const fs::path foreign_key = root_->path() / "foreign.pem";
  ASSERT_EQ(run_to_end(bin_ / "mirvel-sign", {"keygen", foreign_key.string()}), 0);
  const fs::path foreign_service = renewed("mirvel-service", "foreign-service", service_release(), foreign_key);
  const Case cases[] = {
      {"unsigned service", request(app, digest(app), unsigned_service, digest(unsigned_service)),
       "{\"state\":\"error\",\"code\":\"update_failed\",\"message\":\"" + unsigned_service.string() +
           " - нет подписи выпуска Mirvel\"}\n"},
      {"service signed with another key", request(app, digest(app), foreign_service, digest(foreign_service)),
       "{\"state\":\"error\",\"code\":\"update_failed\",\"message\":\"" + foreign_service.string() +
           " - подпись выпуска Mirvel не сошлась\"}\n"},
      {"digest of wrong form", request(app, "abc", service, digest(service)),
       "{\"state\":\"error\",\"code\":\"bad_sha256\","},
      {"digest mismatch", request(app, zeros, service, digest(service)),
       "{\"state\":\"error\",\"code\":\"update_failed\",\"message\":\"сумма " + app.string() + " не сошлась\"}\n"},
      {"both files as installed",
       request(install_ / desktop_file(), digest(install_ / desktop_file()), install_ / service_file(),
               digest(install_ / service_file())),
       "{\"state\":\"error\",\"code\":\"already_current\","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = send_from_desktop(c.line);
    EXPECT_EQ(reply.substr(0, c.reply_start.size()), c.reply_start) << reply;
    auto now = folder(install_);
    EXPECT_EQ(now, untouched);
  }
}

// A makers-signed file is installed only as the program and the release it was signed as, and
// never as an older release than the installed one.
TEST_F(UpdateRoadTest, ASignedFileGoesInOnlyAsItsOwnProgramAndRelease) {
  install_service();
  const fs::path installed_service = install_ / service_file();
  const fs::path desktop = renewed("fake-desktop", "desktop", desktop_release());
  // The refused files never run: a small program stands in for each, to keep the signing short.
  const fs::path desktop_as_service = renewed("fake-xray", "desktop-for-service", desktop_release());
  const fs::path service_as_desktop = renewed("fake-xray", "service-for-desktop", service_release());
  const fs::path old_desktop = renewed("fake-xray", "old-desktop", Release{"mirvel-desktop", "0.0.1"});
  const fs::path old_service = renewed("fake-xray", "old-service", Release{"mirvel-service", "0.0.1"});
  const fs::path later_desktop = renewed("fake-xray", "later-desktop", Release{"mirvel-desktop", "2.0.1"});
  const fs::path later_service = renewed("fake-xray", "later-service", Release{"mirvel-service", "2.0.1"});
  const fs::path service = renewed("fake-xray", "service", service_release());
  auto refusal = [](const std::string& text) {
    return "{\"state\":\"error\",\"code\":\"update_failed\",\"message\":\"" + text + "\"}\n";
  };
  struct Case {
    const char* what;
    std::string line;
    std::string reply;  // whole, or the start of an accepted one
    bool accepted = false;
  };
  const Case cases[] = {
      {"the desktop program as the service", request(desktop, digest(desktop), desktop_as_service, digest(desktop_as_service)),
       refusal(desktop_as_service.string() + " - выпуск другой программы (mirvel-desktop), а не mirvel-service")},
      {"the service as the desktop program", request(service_as_desktop, digest(service_as_desktop), service, digest(service)),
       refusal(service_as_desktop.string() + " - выпуск другой программы (mirvel-service), а не mirvel-desktop")},
      {"a release lower than the installed one",
       request(old_desktop, digest(old_desktop), old_service, digest(old_service), "0.0.1"),
       refusal("версия обновления ниже установленной " + std::string(build_version()))},
      {"a release other than the request's", request(later_desktop, digest(later_desktop), later_service, digest(later_service)),
       refusal(later_desktop.string() + " - подписан выпуск 2.0.1, а не версия обновления")},
      // The service stays as installed, signed for the installed release: it is not renewed.
      {"the desktop program of the request's release", request(desktop, digest(desktop), installed_service, digest(installed_service)),
       "{\"state\":\"updating\",\"version\":\"2.0.0\",\"tunnel_drops\":false}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = folder(install_);
    EXPECT_EQ(send_from_desktop(c.line), c.reply);
    if (c.accepted) {
      EXPECT_EQ(read_file(install_ / desktop_file()), read_file(desktop));
    } else {
      EXPECT_EQ(folder(install_), before);
    }
  }
  // The accepted update starts the new desktop program; wait for it, so the end finds it gone.
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / UPDATE_PENDING_FILE); })) << service_log();
}

TEST_F(UpdateRoadTest, DesktopOnlyUpdateStartsTheNewDesktopInThePersonsSession) {
  install_service();
  const uint32_t service_pid = status().process_id;
  const std::string old_desktop = read_file(install_ / desktop_file());
  const fs::path app = renewed("fake-desktop", "app", desktop_release());
  const fs::path same_service = install_ / service_file();

  std::string reply = send_from_desktop(request(app, digest(app), same_service, digest(same_service)));
  EXPECT_EQ(reply, "{\"state\":\"updating\",\"version\":\"2.0.0\",\"tunnel_drops\":false}\n");

  // The first start was the test's own; the second is the service's, after the first exited.
  ASSERT_TRUE(eventually([&] { return starts() >= 2; })) << service_log();
  auto started = record(records_ / "2.start");
  EXPECT_EQ(started["uid"], std::to_string(session_uid_));
  EXPECT_EQ(fs::path(started["cwd"]), install_);
  EXPECT_EQ(fs::path(started["exe"]), install_ / desktop_file());
  auto first_end = record(records_ / "1.end");
  ASSERT_FALSE(first_end["t"].empty()) << "started before the old program ended";
  EXPECT_GE(std::stoll(started["t"]), std::stoll(first_end["t"]));
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / UPDATE_PENDING_FILE); }));
  EXPECT_EQ(read_file(install_ / desktop_file()), read_file(app));
  EXPECT_EQ(read_file(install_ / (desktop_file() + ".old")), old_desktop);
  EXPECT_FALSE(fs::exists(install_ / (service_file() + ".old")));
  EXPECT_EQ(status().process_id, service_pid);
  EXPECT_TRUE(nothing_happens_for(1s, [&] { return starts() > 2; }));
  EXPECT_EQ(starts(), 2);
}

TEST_F(UpdateRoadTest, ServiceUpdateRestartsFromTheNewExecutableWhichStartsTheDesktop) {
  write_session(platform::testing::this_user_id());
  install_service();
  const uint32_t first_pid = status().process_id;
  const std::string old_service = read_file(install_ / service_file());
  const fs::path same_app = install_ / desktop_file();
  const fs::path service = renewed("mirvel-service", "service", service_release());

  std::string reply = send_from_desktop(request(same_app, digest(same_app), service, digest(service)));
  EXPECT_EQ(reply, "{\"state\":\"updating\",\"version\":\"2.0.0\",\"tunnel_drops\":true}\n");

  ASSERT_TRUE(eventually([&] {
    auto st = status();
    return st.current_state == kStateRunning && st.process_id != 0 && st.process_id != first_pid;
  })) << service_log();
  const uint32_t second_pid = status().process_id;
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second_pid) + "/exe", ec), install_ / service_file());
  EXPECT_EQ(read_file(install_ / service_file()), read_file(service));
  EXPECT_EQ(read_file(install_ / (service_file() + ".old")), old_service);
  EXPECT_FALSE(fs::exists(install_ / (desktop_file() + ".old")));

  ASSERT_TRUE(eventually([&] { return starts() >= 2; })) << service_log();
  auto started = record(records_ / "2.start");
  EXPECT_EQ(started["uid"], std::to_string(::getuid()));
  EXPECT_EQ(fs::path(started["cwd"]), install_);
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / UPDATE_PENDING_FILE); }));
  EXPECT_TRUE(eventually([&] {
    return service_log().find("обновление: приложение поднято\n") != std::string::npos;
  })) << service_log();
  EXPECT_EQ(call(R"({"cmd":"status"})"), "{\"state\":\"disconnected\"}\n");
}

TEST_F(UpdateRoadTest, StartRepairsABrokenSwapAndDropsDayOldBackups) {
  const std::string desktop = read_file(install_ / desktop_file());
  fs::rename(install_ / desktop_file(), install_ / (desktop_file() + ".old"));
  fs::copy_file(install_ / service_file(), install_ / (service_file() + ".old"));
  const auto day_ago = fs::file_time_type::clock::now() - 25h;
  fs::last_write_time(install_ / (service_file() + ".old"), day_ago);

  install_service();
  EXPECT_TRUE(eventually([&] {
    return service_log().find("обновление: вернул прежний " + desktop_file() + "\n") != std::string::npos;
  })) << service_log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / (service_file() + ".old")); }));
  EXPECT_EQ(read_file(install_ / desktop_file()), desktop);
  EXPECT_FALSE(fs::exists(install_ / (desktop_file() + ".old")));
  // No update was pending: nothing is started.
  EXPECT_TRUE(nothing_happens_for(500ms, [&] { return starts() > 0; }));
  EXPECT_EQ(starts(), 0);
}

// A kill -9 at one named step of an update that renews both programs, and what the next start
// through the service manager finds.
struct Crash {
  const char* at;
  bool desktop_renewed, service_renewed;
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.at; }

class UpdateCrashTest : public UpdateRoadTest, public ::testing::WithParamInterface<Crash> {
protected:
  void SetUp() override {
    // Recorded with the service at its installation, so the service sees it.
    ::setenv("MIRVEL_TEST_KILL_AT", GetParam().at, 1);
    UpdateRoadTest::SetUp();
  }
  void TearDown() override {
    UpdateRoadTest::TearDown();
    ::unsetenv("MIRVEL_TEST_KILL_AT");
  }
};

TEST_P(UpdateCrashTest, TheNextStartFindsAWholeProgramAndNoStagingCopy) {
  const Crash crash = GetParam();
  fs::copy_file(bin_ / "stepping-service", service_exe(), fs::copy_options::overwrite_existing);
  sign(service_exe(), "mirvel-service", std::string(build_version()));
  write_session(platform::testing::this_user_id());
  const std::string old_desktop = read_file(install_ / desktop_file());
  const std::string old_service = read_file(service_exe());
  const fs::path app = renewed("fake-desktop", "app", desktop_release());
  const fs::path service = renewed("stepping-service", "service", service_release());
  install_service();
  const uint32_t first_pid = status().process_id;

  // The service dies mid-request: the desktop program gets no reply.
  auto desktop = start_desktop(request(app, digest(app), service, digest(service)));
  ASSERT_TRUE(eventually([&] { return state() == kStateStopped; })) << "the service did not reach " << crash.at;
  ASSERT_TRUE(eventually([&] { return fs::exists(records_ / "1.end"); }));

  {
    auto& m = env_->service_manager();
    auto mgr = m.open_manager(kManagerConnect);
    ASSERT_TRUE(mgr.ok());
    auto s = m.open_service(*mgr, "MirvelService", kServiceStart | kServiceQueryStatus);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(m.start_service(*s).ok()) << service_log();
  }
  ASSERT_TRUE(eventually([&] {
    auto st = status();
    return st.current_state == kStateRunning && st.process_id != 0 && st.process_id != first_pid;
  })) << service_log();
  EXPECT_EQ(call(R"({"cmd":"status"})"), "{\"state\":\"disconnected\"}\n");

  EXPECT_EQ(read_file(install_ / desktop_file()), crash.desktop_renewed ? read_file(app) : old_desktop);
  EXPECT_EQ(read_file(service_exe()), crash.service_renewed ? read_file(service) : old_service);
  for (const auto& e : fs::directory_iterator(install_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, UpdateCrashTest,
                         ::testing::Values(Crash{"mirvel-desktop:staging", false, false},
                                           Crash{"mirvel-desktop:staged", false, false},
                                           Crash{"mirvel-service:staging", false, false},
                                           Crash{"mirvel-service:staged", false, false},
                                           Crash{"mirvel-desktop:flushed", false, false},
                                           Crash{"mirvel-desktop:backed-up", false, false},
                                           Crash{"mirvel-desktop:replaced", true, false},
                                           Crash{"mirvel-service:flushed", true, false},
                                           Crash{"mirvel-service:backed-up", true, false},
                                           Crash{"mirvel-service:replaced", true, true}),
                         [](const ::testing::TestParamInfo<Crash>& info) {
                           std::string name = info.param.at;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace mirvel::service
