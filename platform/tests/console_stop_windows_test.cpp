// Console stop requests on Windows: a break sent to a child's own process group reaches its
// watch, and once the watch has ended a break ends the child as the system does.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/backend_windows.h"
#include "platform/console_stop.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pipe_text.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

const fs::path kChild = fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";

TEST(WindowsConsoleStopWatch, OneWatchAtATime) {
  {
    auto watch = ConsoleStopWatch::start([] {});
    ASSERT_TRUE(watch.ok()) << watch.error().joined();
    EXPECT_FALSE(ConsoleStopWatch::start([] {}).ok());
  }
  EXPECT_TRUE(ConsoleStopWatch::start([] {}).ok()) << "the first one's end lets another start";
}

// What a child of its own process group wrote once asked to end by a console break, and how it
// ended.
struct Ended {
  std::string output;
  std::optional<ExitStatus> status;
  bool no_console = false;  // wine without a console delivers no breaks
};

Ended break_child(const std::string& mode) {
  auto processes = windows_backend::make_processes();
  SpawnOptions o{Stdio::null_device, Stdio::pipe, Stdio::null_device, std::nullopt, true};
  auto child = processes->spawn(kChild, {mode}, o);
  EXPECT_TRUE(child.ok());
  if (!child) return {};
  auto out = child->take_stdout();
  std::string seen;
  char c;
  for (auto n = out->read({&c, 1}); n.ok() && *n == 1; n = out->read({&c, 1})) {
    seen += c;
    if (seen.ends_with("started\n")) break;
  }
  Status asked = child->terminate();
  if (!asked && testing::runs_under_wine()) return {seen, child->kill_and_wait().value(), true};
  EXPECT_TRUE(asked.ok()) << asked.error().joined();
  seen += testing::read_to_end(*out);
  auto st = child->wait();
  return {seen, st.ok() ? std::optional<ExitStatus>(*st) : std::nullopt};
}

TEST(WindowsConsoleStopWatch, ABreakToTheChildsGroupReachesItsWatchAndEndsItWithoutOne) {
  Ended watched = break_child("stop-watch");
  if (watched.no_console) GTEST_SKIP() << "wine without a console refuses console breaks (ERROR_INVALID_ACCESS)";
  EXPECT_EQ(watched.output, "started\nasked\n");
  EXPECT_EQ(watched.status, (ExitStatus{false, 7})) << "it ended by its own hand";

  Ended unwatched = break_child("watch-ended");
  EXPECT_EQ(unwatched.output, "started\n");
  EXPECT_EQ(unwatched.status, (ExitStatus{false, static_cast<int>(STATUS_CONTROL_C_EXIT)}))
      << "the system's default ends it";
}

}  // namespace
}  // namespace mirvel::platform
