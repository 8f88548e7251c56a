// What the programs rely on from the machine's process table, run against the fake table and the
// system's backend (Linux's, or Windows') alike, so the fake the unit tests use cannot drift from
// the real thing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/backend_windows.h"
#else
#include "platform/backend_linux.h"
#endif
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/sleeper.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Processes> make_system_processes() {
#ifdef _WIN32
  return windows_backend::make_processes();
#else
  return linux_backend::make_processes(ProcessEnvironment());
#endif
}

// One backend under test, fresh for each case.
struct Backend {
  virtual ~Backend() = default;
  virtual Processes& processes() = 0;
  // The name a snapshot gives a process of program file `name`.
  virtual std::string listed(const std::string& name) { return name; }
  // A process of the machine running a program file named `name`; its id.
  virtual uint32_t run(const std::string& name) = 0;
  // The image path an opened process reports for it.
  virtual fs::path image_of(const std::string& name) = 0;
  // Waits until a killed process has ended for good.
  virtual void settle(uint32_t pid) = 0;
};

struct FakeBackend : Backend {
  std::unique_ptr<Processes> system = make_system_processes();
  testing::FakeProcesses table{*system};
  Processes& processes() override { return table; }
  uint32_t run(const std::string& name) override {
    ProcessInfo info;
    info.name = name;
    info.exe = image_of(name);
    info.argv0 = info.exe.string();
    return table.add(info, {.resident_bytes = 4096, .cpu_time = std::chrono::milliseconds(3)});
  }
  fs::path image_of(const std::string& name) override { return fs::path("/opt/programs") / name; }
  void settle(uint32_t) override {}
};

// Copies of a sleeping program under the names asked for, children of this test, ended with the
// backend.
struct SystemBackend : Backend {
  ScratchRoot root;
  std::unique_ptr<Processes> system = make_system_processes();
  std::vector<ChildProcess> children;

  std::string listed(const std::string& name) override { return exe_file_name(name); }
  Processes& processes() override { return *system; }
  uint32_t run(const std::string& name) override {
    fs::path exe = root.dir() / listed(name);
    fs::copy_file(testing::sleeper_program(), exe);
    auto child = system->spawn(exe, testing::sleeper_args(30), {Stdio::null_device, Stdio::null_device, Stdio::null_device});
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().joined());
    if (!child) return 0;
    const uint32_t pid = child->pid();
    children.push_back(std::move(*child));
    // Until the exec is done the snapshot shows the test's own name.
    testing::eventually([&] {
      auto snap = system->snapshot(SnapshotDetail::names);
      return snap && std::any_of(snap->begin(), snap->end(), [&](auto& p) { return p.pid == pid && p.name == listed(name); });
    }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    return pid;
  }
  fs::path image_of(const std::string& name) override { return fs::canonical(root.dir() / listed(name)); }
  void settle(uint32_t pid) override {
    // A killed child stays a zombie (Windows: its handle holds the id) until it is reaped.
    for (auto& c : children) {
      if (c.pid() != pid) continue;
      testing::eventually([&] {
        auto st = c.try_wait();
        return !st || *st;
      }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    }
  }
};

using MakeBackend = std::function<std::unique_ptr<Backend>()>;

// What a snapshot tells of `pid`: "<name> <exe> <argv0 empty?>", or "absent".
std::string seen(Processes& p, uint32_t pid, SnapshotDetail detail) {
  auto snap = p.snapshot(detail);
  if (!snap) return "snapshot failed: " + snap.error().joined();
  for (const auto& info : *snap) {
    if (info.pid == pid) {
      return info.name + " " + info.exe.string() + (info.argv0.empty() ? " no-argv0" : " argv0");
    }
  }
  return "absent";
}

constexpr uint32_t kNoSuchId = 0x7ffffff0;

struct Case {
  const char* what;
  std::function<std::string(Backend&)> run;
  std::function<std::string(Backend&)> expected;
};

std::vector<Case> cases() {
  return {
      {"a running process is listed with its name, image and first argument",
       [](Backend& b) { return seen(b.processes(), b.run("mirvel-probe-a"), SnapshotDetail::names_and_paths); },
       [](Backend& b) { return b.listed("mirvel-probe-a") + " " + b.image_of("mirvel-probe-a").string() + " argv0"; }},
      {"names alone leave the image and the argument empty",
       [](Backend& b) { return seen(b.processes(), b.run("mirvel-probe-b"), SnapshotDetail::names); },
       [](Backend& b) { return b.listed("mirvel-probe-b") + "  no-argv0"; }},
      {"the snapshot is in ascending id order",
       [](Backend& b) {
         b.run("mirvel-probe-c");
         b.run("mirvel-probe-d");
         auto snap = b.processes().snapshot(SnapshotDetail::names);
         if (!snap) return std::string("failed");
         bool sorted = std::is_sorted(snap->begin(), snap->end(), [](auto& x, auto& y) { return x.pid < y.pid; });
         return std::string(sorted ? "sorted" : "unsorted");
       },
       [](Backend&) { return std::string("sorted"); }},
      {"an opened process reports its image",
       [](Backend& b) {
         auto opened = b.processes().open(b.run("mirvel-probe-e"));
         if (!opened) return "open failed: " + opened.error().joined();
         auto image = opened->image_path();
         return image ? image->string() : "image failed: " + image.error().joined();
       },
       [](Backend& b) { return b.image_of("mirvel-probe-e").string(); }},
      {"a kill ends it: it leaves the table, and the held id is not mistaken for another",
       [](Backend& b) {
         const uint32_t pid = b.run("mirvel-probe-f");
         auto opened = b.processes().open(pid);
         if (!opened) return "open failed: " + opened.error().joined();
         std::string out = opened->kill().ok() ? "killed" : "kill failed";
         b.settle(pid);
         out += " " + seen(b.processes(), pid, SnapshotDetail::names);
         out += opened->kill().ok() ? " killed again" : " second kill fails";
         out += b.processes().open(pid).ok() ? " reopened" : " open fails";
         return out;
       },
       [](Backend&) { return std::string("killed absent second kill fails open fails"); }},
      {"an id with no process opens nothing and has no figures",
       [](Backend& b) {
         return std::string(b.processes().open(kNoSuchId).ok() ? "opened" : "no open") +
                (b.processes().usage(kNoSuchId).ok() ? " usage" : " no usage");
       },
       [](Backend&) { return std::string("no open no usage"); }},
      {"a running process has figures",
       [](Backend& b) {
         auto u = b.processes().usage(b.run("mirvel-probe-g"));
         if (!u) return "usage failed: " + u.error().joined();
         return std::string(u->resident_bytes > 0 ? "resident" : "nothing resident");
       },
       [](Backend&) { return std::string("resident"); }},
  };
}

class ProcessesContractTest : public ::testing::TestWithParam<std::pair<const char*, MakeBackend>> {};

TEST_P(ProcessesContractTest, AnswersAsTheProgramsExpect) {
  for (const Case& c : cases()) {
    std::unique_ptr<Backend> backend = GetParam().second();
    const std::string answer = c.run(*backend);  // before the expectation, which may name its files
    EXPECT_EQ(answer, c.expected(*backend)) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ProcessesContractTest,
    ::testing::Values(std::pair<const char*, MakeBackend>{"Fake", [] { return std::make_unique<FakeBackend>(); }},
                      std::pair<const char*, MakeBackend>{"System", [] { return std::make_unique<SystemBackend>(); }}),
    [](const auto& info) { return std::string(info.param.first); });

// Another thread sees a child's exit as it happens and can end it, while the owner still reaps
// it; after the reap the watch reaches nobody, even were the id given again.
TEST(ExitWatchTest, SeesTheExitAndEndsTheChildWithoutReapingIt) {
  auto processes = make_system_processes();
  const SpawnOptions quiet{Stdio::null_device, Stdio::null_device, Stdio::null_device};
  auto sleeper = processes->spawn(testing::sleeper_program(), testing::sleeper_args(30), quiet);
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().joined();
  auto watch = sleeper->watch_exit();
  ASSERT_TRUE(watch.ok()) << watch.error().joined();
  std::thread waiter([&] { EXPECT_TRUE(watch->wait().ok()); });
  auto killer = sleeper->watch_exit();
  ASSERT_TRUE(killer.ok());
  EXPECT_TRUE(killer->kill().ok());
  waiter.join();
  auto ended = sleeper->wait();
  ASSERT_TRUE(ended.ok()) << "still its owner's to reap";
  EXPECT_EQ(*ended, killed_exit_status());
  EXPECT_TRUE(killer->kill().ok()) << "an ended child counts as ended";
  EXPECT_TRUE(watch->wait().ok());
  EXPECT_FALSE(sleeper->watch_exit().ok()) << "nothing left to watch";

  auto quick = processes->spawn(testing::sleeper_program(), testing::sleeper_args(0), quiet);
  ASSERT_TRUE(quick.ok());
  auto exit_watch = quick->watch_exit();
  ASSERT_TRUE(exit_watch.ok());
  EXPECT_TRUE(exit_watch->wait().ok());
  EXPECT_EQ(*quick->wait(), (ExitStatus{false, 0}));
}

}  // namespace
}  // namespace mirvel::platform
