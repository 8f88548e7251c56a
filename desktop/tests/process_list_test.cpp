/*
 * Checks how a process snapshot and the open top-level windows become one list entry per program
 * name, with a count and an optional title. The first tests feed hand-made processes and windows
 * through a fake table, so names, titles and order are exact. One test makes the snapshot fail,
 * and another checks the JSON text. The fixture tests start real copies of sleep and poll until
 * the list shows them, because a spawned process takes its new name only after exec. The last one
 * also needs an X display and is skipped without one.
 */
#include "desktop/process_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/testing/x_test_display.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/faulty_processes.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using platform::ProcessInfo;
using platform::TopLevelWindow;

// An empty exe_name leaves the image path unset, which is how a process whose image cannot be read
// is modelled; the list then has only argv0 to take a name from.
ProcessInfo proc(std::uint32_t pid, std::string exe_name, std::string argv0 = "") {
  ProcessInfo p;
  p.pid = pid;
  if (!exe_name.empty()) p.exe = fs::path("/opt/app") / platform::text_path(exe_name);
  p.argv0 = std::move(argv0);
  return p;
}

// A process table of the given processes and windows.
class FakeTable {
public:
  FakeTable(const std::vector<ProcessInfo>& processes, std::vector<TopLevelWindow> windows) {
    for (const auto& p : processes) table.add(p);
    table.set_windows(std::move(windows));
  }
  // Declared before the table, which is built from this environment's processes and so has to be
  // constructed after it and destroyed before it.
  platform::testing::TestEnv env;
  platform::testing::FakeProcesses table{env.processes()};
};

std::vector<ProcessEntry> listed(const std::vector<ProcessInfo>& processes, std::vector<TopLevelWindow> windows) {
  FakeTable fake(processes, std::move(windows));
  return list_processes(fake.table);
}

TEST(ListProcessesTest, OneEntryPerNameWithCountsTitlesAndOrder) {
  // The names cover the clean-up rules: case is folded beyond ASCII ("ÄPFEL" becomes "äpfel"), the
  // trailing space of "Setup.EXE " goes, and the byte 0xFF, which is not valid UTF-8, comes out as
  // U+FFFD. Pid 50 is listed as "python3", the last part of its start name.
  std::vector<ProcessInfo> ps = {
      proc(10, "chrome"), proc(11, "chrome"), proc(12, "chrome"),
      proc(20, "NOTEPAD.EXE"), proc(21, "Setup.EXE "), proc(22, "ÄPFEL"), proc(23, "Блокнот.EXE"),
      proc(30, "zoom"), proc(31, "acrobat"),
      proc(40, "code"), proc(41, "code"),
      proc(50, "", "/usr/bin/python3"), proc(51, "", ""),  // no image: the start name, else skipped
      proc(60, "bad\xff" "name"),
      proc(70, "hidden"), proc(71, "tool"), proc(72, "blank"),
      proc(80, "svchost2"),
  };
  // A title counts only from a window whose third field is true and whose fourth is false, which
  // rules out "Hidden" and "Palette". Process 41's window stands before those of process 40 here,
  // yet "First" is expected, so the order of processes decides before the order of windows. A
  // title of nothing but white space, U+3000 included, leaves its entry untitled.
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
  // Entries with a title come first, then those without, each group sorted by name. Non-ASCII
  // names sort after the ASCII ones, so "äpfel" follows "tool" and the Cyrillic name is last.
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
      {"блокнот.exe", 1, std::nullopt},
  };
  EXPECT_EQ(listed(ps, ws), expected);
}

TEST(ListProcessesTest, ExcludedNamesNeverAppear) {
  std::vector<ProcessInfo> ps;
  std::uint32_t pid = 100;
  for (std::string name : {"System", "Registry", "Memory Compression", "system idle process"}) {
    ps.push_back(proc(pid++, name));
  }
  // Each of these is added twice, so a repeated excluded name must stay out as well.
  for (const char* stem : {"svchost", "xray", "sing-box", "mirvel-desktop", "mirvel-service", "csrss",
                           "fontdrvhost"}) {
    ps.push_back(proc(pid++, platform::exe_file_name(stem)));
    ps.push_back(proc(pid++, platform::exe_file_name(stem)));
  }
  ps.push_back(proc(pid++, "XRAY"));  // lower-cased before the comparison
  // Exclusion compares the whole name: one that merely begins with "xray" is still listed.
  ps.push_back(proc(pid++, "xray-helper"));
  EXPECT_EQ(excluded_process_names().size(), 17u);
  EXPECT_EQ(listed(ps, {}), (std::vector<ProcessEntry>{{"xray-helper", 1, std::nullopt}}));
}

TEST(ListProcessesTest, FailingSnapshotGivesAnEmptyList) {
  // The table underneath holds a process with a titled window, so an empty result can come only
  // from the failed snapshot.
  FakeTable fake({proc(1, "tool")}, {{1, "t", true, false}});
  platform::testing::FaultPlan plan;
  plan.fail_every(platform::testing::kProcessesFacility, "snapshot", {.message = "no /proc"});
  platform::testing::FaultyProcesses failing(fake.table, plan);
  EXPECT_TRUE(list_processes(failing).empty());
  EXPECT_EQ(to_json(list_processes(failing)).dump(), "[]");
}

TEST(ListProcessesTest, JsonKeysInDeclaredOrder) {
  // The entries are deliberately out of alphabetical order: to_json keeps the order it is given,
  // writes a missing title as null rather than leaving the key out, and does not escape Cyrillic.
  std::vector<ProcessEntry> entries = {{"zoom", 2, "Встреча"}, {"acrobat", 1, std::nullopt}};
  EXPECT_EQ(to_json(entries).dump(),
            R"([{"name":"zoom","count":2,"title":"Встреча"},{"name":"acrobat","count":1,"title":null}])");
}

// Processes of the test's own, on the system's processes: a copy of sleep under a name of our
// choosing, ended with the test.
class RunningProgramsTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = env_.scratch().dir() / "procs";
    fs::create_directories(dir_);
  }
  // Lets go of the children while the environment that spawned them and the directory holding
  // their images still exist.
  void TearDown() override { children_.clear(); }

  // Returns the pid, or 0 after recording a test failure when the spawn fails. A second start
  // under the same name reuses the copied file, since copy_file reports an error when its target
  // exists. The argument 30 makes sleep end by itself after that many seconds.
  std::uint32_t start(const std::string& name) {
    fs::path exe = dir_ / name;
    if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    auto child = env_.processes().spawn(exe, {"30"}, {});
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().joined());
    if (!child) return 0;
    children_.push_back(std::move(*child));
    return children_.back().pid();
  }

  // The result points into the list passed in, so that list must be kept in a variable for as long
  // as the pointer is used; nullptr means no such name.
  const ProcessEntry* find(const std::vector<ProcessEntry>& list, const std::string& name) {
    for (const auto& e : list) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  platform::testing::TestEnv env_;
  fs::path dir_;
  std::vector<platform::ChildProcess> children_;
};

TEST_F(RunningProgramsTest, ListsTheProcessesItStarted) {
  start("Mirvel-Probe-Sleeper");
  start("Mirvel-Probe-Sleeper");
  start(platform::exe_file_name("xray"));
  // Until exec has replaced the spawned images.
  std::vector<ProcessEntry> list = platform::testing::until(
      [&] { return list_processes(env_.processes()); },
      [&](const std::vector<ProcessEntry>& l) {
        const ProcessEntry* e = find(l, "mirvel-probe-sleeper");
        return e && e->count == 2;
      });
  const ProcessEntry* e = find(list, "mirvel-probe-sleeper");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (ProcessEntry{"mirvel-probe-sleeper", 2, std::nullopt}));
  // The same exclusion as in the fake table, now for a running process whose image really bears
  // the name.
  EXPECT_EQ(find(list, platform::exe_file_name("xray")), nullptr);
}

TEST_F(RunningProgramsTest, TitleComesFromAWindowOnTheDisplay) {
  testing::XTestDisplay x;
  if (!x.available()) GTEST_SKIP() << "Xvfb is not installed";
  std::uint32_t plain = start("mirvel-probe-plain");
  std::uint32_t windowed = start("mirvel-probe-windowed");
  (void)plain;
  // The window is tied to the second process by its pid, and the title is padded with spaces to
  // show that a title read from the display is trimmed too.
  xcb_window_t w = x.create_window(static_cast<std::uint32_t>(windowed), std::string("  Окно пробы "));
  // _NET_CLIENT_LIST is the root window property in which a window manager publishes the windows
  // it manages; the test fills it in itself.
  x.set_root_list("_NET_CLIENT_LIST", {w});
  // A program started on that display.
  platform::ProcessEnvironment on_display = env_.scratch().environment();
  // Only the copied environment names the test display. The children were started through env_,
  // but both environments look at the same system processes, so program_env finds them and their
  // window.
  on_display.set("DISPLAY", x.name());
  platform::testing::TestEnv program_env(on_display);

  std::vector<ProcessEntry> list = platform::testing::until(
      [&] { return list_processes(program_env.processes()); },
      [&](const std::vector<ProcessEntry>& l) {
        return find(l, "mirvel-probe-windowed") && find(l, "mirvel-probe-plain");
      });
  const ProcessEntry* e = find(list, "mirvel-probe-windowed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->title, std::optional<std::string>("Окно пробы"));
  ASSERT_NE(find(list, "mirvel-probe-plain"), nullptr);
  EXPECT_EQ(find(list, "mirvel-probe-plain")->title, std::nullopt);
  EXPECT_TRUE(list.front().title.has_value());  // titled entries first
}

}  // namespace
}  // namespace mirvel::desktop
