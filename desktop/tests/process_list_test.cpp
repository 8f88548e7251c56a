#include "desktop/process_list.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../platform/tests/x_test_display.h"
#include "platform/paths.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using platform::ProcessInfo;
using platform::TopLevelWindow;

ProcessInfo proc(std::uint32_t pid, std::string exe_name, std::string argv0 = "") {
  ProcessInfo p;
  p.pid = pid;
  if (!exe_name.empty()) p.exe = fs::path("/opt/app") / exe_name;
  p.argv0 = std::move(argv0);
  return p;
}

ProcessSources fake(std::vector<ProcessInfo> processes, std::vector<TopLevelWindow> windows) {
  ProcessSources s;
  s.snapshot = [processes] { return Result<std::vector<ProcessInfo>>(processes); };
  s.windows = [windows] { return windows; };
  return s;
}

TEST(ListProcessesTest, OneEntryPerNameWithCountsTitlesAndOrder) {
  std::vector<ProcessInfo> ps = {
      proc(10, "chrome"), proc(11, "chrome"), proc(12, "chrome"),
      proc(20, "NOTEPAD.EXE"), proc(21, "Setup.EXE "), proc(22, "ÄPFEL"),
      proc(30, "zoom"), proc(31, "acrobat"),
      proc(40, "code"), proc(41, "code"),
      proc(50, "", "/usr/bin/python3"), proc(51, "", ""),  // no image: the start name, else skipped
      proc(60, "bad\xff" "name"),
      proc(70, "hidden"), proc(71, "tool"), proc(72, "blank"),
      proc(80, "svchost2"),
  };
  std::vector<TopLevelWindow> ws = {
      {11, "Inbox", true, false},
      {41, "Second", true, false},
      {40, "  First  ", true, false},  // code: the first process in snapshot order wins
      {40, "Later window of 40", true, false},
      {30, "Zoom Meeting", true, false},
      {70, "Hidden", false, false},
      {71, "Palette", true, true},
      {72, " \t\u3000", true, false},
      {0, "No process", true, false},
  };
  std::vector<ProcessEntry> expected = {
      {"chrome", 3, "Inbox"},
      {"code", 2, "First"},
      {"zoom", 1, "Zoom Meeting"},
      {"acrobat", 1, std::nullopt},
      {"bad\xEF\xBF\xBDname", 1, std::nullopt},
      {"blank", 1, std::nullopt},
      {"hidden", 1, std::nullopt},
      {"notepad.exe", 1, std::nullopt},
      {"python3", 1, std::nullopt},
      {"setup.exe", 1, std::nullopt},
      {"svchost2", 1, std::nullopt},
      {"tool", 1, std::nullopt},
      {"äpfel", 1, std::nullopt},
  };
  EXPECT_EQ(list_processes(fake(ps, ws)), expected);
}

TEST(ListProcessesTest, ExcludedNamesNeverAppear) {
  std::vector<ProcessInfo> ps;
  std::uint32_t pid = 100;
  for (std::string name : {"System", "Registry", "Memory Compression", "system idle process"}) {
    ps.push_back(proc(pid++, name));
  }
  for (const char* stem : {"svchost", "xray", "sing-box", "mirvel-desktop", "mirvel-service", "csrss",
                           "fontdrvhost"}) {
    ps.push_back(proc(pid++, platform::exe_file_name(stem)));
    ps.push_back(proc(pid++, platform::exe_file_name(stem)));
  }
  ps.push_back(proc(pid++, "XRAY"));  // lower-cased before the comparison
  ps.push_back(proc(pid++, "xray-helper"));
  EXPECT_EQ(excluded_process_names().size(), 17u);
  EXPECT_EQ(list_processes(fake(ps, {})), (std::vector<ProcessEntry>{{"xray-helper", 1, std::nullopt}}));
}

TEST(ListProcessesTest, FailingSnapshotGivesAnEmptyList) {
  ProcessSources s;
  s.snapshot = [] { return Result<std::vector<ProcessInfo>>(Error("no /proc")); };
  s.windows = [] { return std::vector<TopLevelWindow>{{1, "t", true, false}}; };
  EXPECT_TRUE(list_processes(s).empty());
  EXPECT_EQ(to_json(list_processes(s)).dump(), "[]");
}

TEST(ListProcessesTest, JsonKeysInDeclaredOrder) {
  std::vector<ProcessEntry> entries = {{"zoom", 2, "Встреча"}, {"acrobat", 1, std::nullopt}};
  EXPECT_EQ(to_json(entries).dump(),
            R"([{"name":"zoom","count":2,"title":"Встреча"},{"name":"acrobat","count":1,"title":null}])");
}

// Scratch files go here, even when an earlier test left TMPDIR naming a removed folder.
fs::path scratch_base() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

// Processes of the test's own: a copy of sleep under a name of our choosing.
class RunningProgramsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (scratch_base() / "mirvel-procs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      int status;
      ::waitpid(p, &status, 0);
    }
    ::unsetenv("DISPLAY");
    fs::remove_all(dir_);
  }

  pid_t start(const std::string& name) {
    fs::path exe = dir_ / name;
    if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    const char* argv[] = {exe.c_str(), "30", nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    children_.push_back(pid);
    return pid;
  }

  const ProcessEntry* find(const std::vector<ProcessEntry>& list, const std::string& name) {
    for (const auto& e : list) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  fs::path dir_;
  std::vector<pid_t> children_;
};

TEST_F(RunningProgramsTest, ListsTheProcessesItStarted) {
  ::unsetenv("DISPLAY");
  start("Mirvel-Probe-Sleeper");
  start("Mirvel-Probe-Sleeper");
  start(platform::exe_file_name("xray"));
  // Give exec a moment to replace the spawned images.
  std::vector<ProcessEntry> list;
  for (int i = 0; i < 100; ++i) {
    list = list_processes();
    const ProcessEntry* e = find(list, "mirvel-probe-sleeper");
    if (e && e->count == 2) break;
    ::usleep(10000);
  }
  const ProcessEntry* e = find(list, "mirvel-probe-sleeper");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (ProcessEntry{"mirvel-probe-sleeper", 2, std::nullopt}));
  EXPECT_EQ(find(list, platform::exe_file_name("xray")), nullptr);
}

TEST_F(RunningProgramsTest, TitleComesFromAWindowOnTheDisplay) {
  testing::XTestDisplay x;
  if (!x.available()) GTEST_SKIP() << "Xvfb is not installed";
  pid_t plain = start("mirvel-probe-plain");
  pid_t windowed = start("mirvel-probe-windowed");
  (void)plain;
  xcb_window_t w = x.create_window(static_cast<std::uint32_t>(windowed), std::string("  Окно пробы "));
  x.set_root_list("_NET_CLIENT_LIST", {w});
  ::setenv("DISPLAY", x.name().c_str(), 1);

  std::vector<ProcessEntry> list;
  for (int i = 0; i < 100; ++i) {
    list = list_processes();
    if (find(list, "mirvel-probe-windowed") && find(list, "mirvel-probe-plain")) break;
    ::usleep(10000);
  }
  const ProcessEntry* e = find(list, "mirvel-probe-windowed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->title, std::optional<std::string>("Окно пробы"));
  ASSERT_NE(find(list, "mirvel-probe-plain"), nullptr);
  EXPECT_EQ(find(list, "mirvel-probe-plain")->title, std::nullopt);
  EXPECT_TRUE(list.front().title.has_value());  // titled entries first
}

}  // namespace
}  // namespace mirvel::desktop
