// The service as the service manager runs it: the verbs of the real executable in a relocated
// root, with the test doubles of the cores beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "core/build_identity.h"
#include "harness/installed_service.h"
#include "platform/paths.h"
#include "platform/pipe_call.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/channel_store.h"
#include "service/core_programs.h"
#include "service/start_failure.h"
#include "platform/testing/eventually.h"
#include "platform/testing/forked_children.h"
#include "platform/testing/program_outcome.h"
#include "platform/testing/read_file.h"
#include "platform/testing/system_processes.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::scm;
using platform::testing::eventually;
using platform::testing::read_file;

using Outcome = platform::testing::ProgramOutcome;
const auto run = platform::testing::run_program;

bool process_alive(uint32_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

using ServiceEntryTest = testing::InstalledServiceTest;

const std::string kConnect =
    R"({"cmd":"connect","proxy_only":true,"country":"Тест","nodes":[{"id":"1","address":"127.0.0.1",)"
    R"("port":443,"remark":"Тест 1","raw":"trojan://x","protocol":{"Trojan":{"password":"pw","sni":"s"}}}]})";

TEST_F(ServiceEntryTest, InstallServeRestartStopAndUninstall) {
  Outcome installed = run(service_exe(), {"install"});
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "служба MirvelService установлена и запущена\n");
  ASSERT_TRUE(eventually([&] { return state() == kStateRunning; }));
  const uint32_t first_pid = status().process_id;
  EXPECT_EQ(status().controls_accepted, kAcceptStop | kAcceptShutdown);
  EXPECT_EQ(call(R"({"cmd":"status"})"), "{\"state\":\"disconnected\"}\n");

  // A second install updates the registration and leaves the running service alone.
  Outcome again = run(service_exe(), {"install", "extra", "words"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "служба MirvelService установлена и запущена\n");
  EXPECT_EQ(status().process_id, first_pid);

  EXPECT_EQ(call(kConnect), "{\"state\":\"connected\",\"node\":\"Тест 1\",\"proxy_port\":10809}\n");
  const fs::path xray_pid_file = root_->path() / "records" / "xray-1.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(xray_pid_file); }));
  const uint32_t xray_pid = static_cast<uint32_t>(std::stoul(read_file(xray_pid_file)));

  // restart: the stop ends the cores, the new process serves again; nothing is printed.
  Outcome restarted = run(service_exe(), {"restart"});
  EXPECT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "");
  EXPECT_EQ(restarted.err, "");
  EXPECT_TRUE(eventually([&] { return !process_alive(xray_pid); }));
  ASSERT_TRUE(eventually([&] { return state() == kStateRunning && status().process_id != first_pid; }));
  EXPECT_EQ(call(R"({"cmd":"status"})"), "{\"state\":\"disconnected\"}\n");

  // A stop through the manager while cores run: they end, then the service reports stopped.
  EXPECT_EQ(call(kConnect).substr(0, 21), "{\"state\":\"connected\",");
  const fs::path second_pid_file = root_->path() / "records" / "xray-2.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(second_pid_file); }));
  const uint32_t second_xray = static_cast<uint32_t>(std::stoul(read_file(second_pid_file)));
  auto& m = env_->service_manager();
  auto mgr = m.open_manager(kManagerConnect);
  auto svc = m.open_service(*mgr, "MirvelService", kServiceStop | kServiceQueryStatus);
  ASSERT_TRUE(m.control_service(*svc, kControlStop).ok());
  ASSERT_TRUE(eventually([&] { return state() == kStateStopped; }));
  EXPECT_FALSE(process_alive(second_xray));

  Outcome removed = run(service_exe(), {"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "служба MirvelService удалена\n");
  Outcome missing = run(service_exe(), {"uninstall"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "Error: служба не найдена\n\nCaused by:\n    0: IO error in winapi call\n"
            "    1: The specified service does not exist as an installed service. (os error 1060)\n");
}

TEST_F(ServiceEntryTest, OrphanCoresFromTheInstallFolderAreEndedAtTheNextStart) {
  // A core left by an earlier run: started by hand, not a child of the service.
  platform::SpawnOptions o{platform::Stdio::pipe, platform::Stdio::null_device, platform::Stdio::null_device};
  auto orphan = platform::testing::system_processes().spawn(install_ / xray_file_name(), {"run", "-c", "stdin:"}, o);
  ASSERT_TRUE(orphan.ok());
  {
    platform::PipeWriteEnd in = std::move(*orphan->take_stdin());
    ASSERT_TRUE(in.write_all("{}").ok());
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(root_->path() / "records" / "xray-1.ready"); }));

  Outcome installed = run(service_exe(), {"install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  std::optional<platform::ExitStatus> ended;
  EXPECT_TRUE(eventually([&] {
    auto st = orphan->try_wait();
    if (st.ok() && st->has_value()) ended = **st;
    return ended.has_value();
  }));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->killed()) << "exit code " << ended->code;
  EXPECT_TRUE(eventually([&] { return service_log().find("добито осиротевших ядер: 1\n") != std::string::npos; }))
      << service_log();
}

// A writer killed between its write and its rename leaves its temporary file beside the target;
// the next start takes the ones old enough to be nobody's at work and leaves a young one.
TEST_F(ServiceEntryTest, TheNextStartClearsTemporaryFilesOfKilledWriters) {
  const fs::path data = env_->paths().machine_data_dir();
  ASSERT_TRUE(env_->files().ensure_owner_only_dir(data).ok());
  const fs::path targets[] = {data / CHANNELS_FILE, data / CHANNELS_FILE, data / TUNNEL_CONFIG_FILE,
                              data / TUNNEL_CONFIG_FILE};
  platform::run_in_children(static_cast<int>(std::size(targets)), [&](int i) {
    auto save = env_->files().begin_replacement(targets[i], platform::FileAccess::readable_by_all);
    if (save && save->write("{\"half\": ")) std::raise(SIGKILL);
    return 1;
  });
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(data)) left.push_back(e.path());
  ASSERT_EQ(left.size(), std::size(targets)) << "each killed writer leaves its file";
  for (const fs::path& p : left) fs::last_write_time(p, fs::last_write_time(p) - 2min);
  auto young = env_->files().begin_replacement(data / CHANNELS_FILE, platform::FileAccess::readable_by_all);
  ASSERT_TRUE(young.ok());

  Outcome installed = run(service_exe(), {"install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_TRUE(eventually([&] { return state() == kStateRunning; }));
  EXPECT_TRUE(eventually([&] { return service_log().find("запуск: поток надзора запущен\n") != std::string::npos; }));
  EXPECT_NE(service_log().find("запуск: остатки прерванного обновления убраны\n"
                               "запуск: убраны временные файлы прерванной записи: 4\n"),
            std::string::npos)
      << service_log();
  for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  ASSERT_TRUE(young->write("[]").ok());
  EXPECT_TRUE(young->commit().ok()) << "a writer at work keeps its file";
}

// Every start step leaves its line in the service's log; a start that fails tells the manager
// which step failed through the service-specific exit code.
TEST_F(ServiceEntryTest, StartStepsAreLoggedAndAFailedStartReportsItsCode) {
  Outcome installed = run(service_exe(), {"install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_TRUE(eventually([&] { return state() == kStateRunning; }));
  EXPECT_TRUE(eventually([&] { return service_log().find("запуск: поток надзора запущен\n") != std::string::npos; }));
  // A build with a development key says so before its first step.
  const std::string banner = built_with_development_key() ? program_banner("mirvel-service") + "\n" : "";
  EXPECT_EQ(service_log(),
            "запуск: обработчик управления зарегистрирован\n"
            "запуск: служба работает\n" +
                banner +
                "запуск: осиротевших ядер нет\n"
            "запуск: остатки прерванного обновления убраны\n"
            "запуск: поток отложенного обновления запущен\n"
            "запуск: поток канала запущен\n"
            "запуск: поток надзора запущен\n");
  auto& m = env_->service_manager();
  auto mgr = m.open_manager(kManagerConnect);
  auto svc = m.open_service(*mgr, "MirvelService", kServiceStop | kServiceQueryStatus | kServiceStart);
  ASSERT_TRUE(m.control_service(*svc, kControlStop).ok());
  ASSERT_TRUE(eventually([&] { return state() == kStateStopped; }));
  EXPECT_EQ(status().win32_exit_code, 0u);

  // The manager may report the stop before the old process has gone, and an executable that
  // still runs cannot be written over: the new one goes in beside it and takes its name.
  const fs::path replacement = service_exe().string() + ".new";
  fs::copy_file(bin_ / "failing-service", replacement, fs::copy_options::overwrite_existing);
  fs::rename(replacement, service_exe());
  ASSERT_TRUE(m.start_service(*svc).ok()) << service_log();
  // The manager may show the earlier stop's status until the failed start's report is in.
  ASSERT_TRUE(eventually([&] {
    return service_log().find("служба остановлена с ошибкой") != std::string::npos && state() == kStateStopped &&
           status().win32_exit_code != 0;
  })) << service_log();
  EXPECT_NE(service_log().find("служба остановлена с ошибкой: не удалось запустить поток канала: "
                               "Resource temporarily unavailable\n"),
            std::string::npos)
      << service_log();
  EXPECT_EQ(status().win32_exit_code, platform::scm::kServiceSpecificError);
  EXPECT_EQ(status().service_specific_exit_code, service_exit_code(StartStep::pipe_server_thread));
}

TEST_F(ServiceEntryTest, VerbErrorsAndExitCodes) {
  Outcome unknown = run(service_exe(), {"Install"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "неизвестная команда: Install\nдопустимые: install, uninstall, run\n");
  Outcome bare = run(service_exe(), {});
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(bare.err,
            "Error: не удалось передать управление диспетчеру служб\n\nCaused by:\n"
            "    0: IO error in winapi call\n"
            "    1: The service process could not connect to the service controller. (os error 1063)\n");
  Outcome restart = run(service_exe(), {"restart"});
  EXPECT_EQ(restart.code, 1);
  EXPECT_EQ(restart.err.rfind("Error: служба не найдена\n", 0), 0u) << restart.err;
}

}  // namespace
}  // namespace mirvel::service
