// The Windows backend's look at other processes: the Toolhelp snapshot, a process opened by id,
// its figures, and canonical paths without the system's long-path prefix.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/backend_windows.h"
#include "platform/testing/eventually.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

const fs::path kChild = fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";

// Gives each test a scratch folder for copies of the child program and a backend of its own. The
// latest snapshot is kept in last_, so a test can also check the list as a whole after find has
// picked one entry.
class WindowsSnapshotTest : public ::testing::Test {
protected:
  // A running copy of the child program under its own file name.
  ChildProcess start_copy(const std::string& name) {
    fs::copy_file(kChild, root_.dir() / name, fs::copy_options::overwrite_existing);
    // The child program is told to sleep for 30, which leaves it running while the test looks at
    // it.
    auto c = processes_->spawn(root_.dir() / name, {"sleep", "30"}, {});
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().joined());
    return std::move(c).value();
  }
  // Takes a new snapshot on each call and returns a pointer into last_, so the next call
  // invalidates the pointer from the one before. Null means the id is not listed.
  const ProcessInfo* find(uint32_t pid, SnapshotDetail detail) {
    auto snap = processes_->snapshot(detail);
    EXPECT_TRUE(snap.ok());
    // A failed snapshot leaves an empty list, so the search finds nothing and no entries from an
    // earlier call can pass for new ones.
    last_ = snap ? std::move(*snap) : std::vector<ProcessInfo>{};
    for (const auto& p : last_) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }

  ScratchRoot root_;
  std::unique_ptr<Processes> processes_ = windows_backend::make_processes();
  std::vector<ProcessInfo> last_;
};

TEST_F(WindowsSnapshotTest, ListsTheStartNameTheImageAndKeepsTheNameAfterARename) {
  auto child = start_copy("Mirvel Snap (1).exe");
  const ProcessInfo* info = find(child.pid(), SnapshotDetail::names_and_paths);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "Mirvel Snap (1).exe") << "not lower-cased";
  EXPECT_EQ(info->exe, fs::canonical(root_.dir() / "Mirvel Snap (1).exe"));
  EXPECT_EQ(info->argv0, "Mirvel Snap (1).exe") << "no argv of another process: its start name";
  EXPECT_TRUE(std::is_sorted(last_.begin(), last_.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  // Id 0 is the system's idle entry, which Toolhelp lists but which is no program that could be
  // opened.
  EXPECT_TRUE(std::none_of(last_.begin(), last_.end(), [](auto& p) { return p.pid == 0; }));

  // The cheaper detail leaves both fields empty, even for a process whose image could be read.
  info = find(child.pid(), SnapshotDetail::names);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->exe.empty() && info->argv0.empty());

  // A running program can be renamed aside; the start name stays.
  fs::rename(root_.dir() / "Mirvel Snap (1).exe", root_.dir() / "renamed.exe");
  // The earlier pointer is stale and the file has moved, so the name has to come from the process
  // list and not from the file's present path.
  info = find(child.pid(), SnapshotDetail::names_and_paths);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "Mirvel Snap (1).exe");
}

TEST_F(WindowsSnapshotTest, AnOpenedProcessReportsItsImageAndEndsOnce) {
  auto child = start_copy("orphan-core.exe");
  auto opened = processes_->open(child.pid());
  ASSERT_TRUE(opened.ok()) << opened.error().joined();
  auto image = opened->image_path();
  ASSERT_TRUE(image.ok()) << image.error().joined();
  EXPECT_EQ(*image, fs::canonical(root_.dir() / "orphan-core.exe"));

  ASSERT_TRUE(opened->kill().ok());
  // The process was ended through the other handle, yet the child object reports the same status
  // as for a kill of its own.
  EXPECT_EQ(*child.wait(), killed_exit_status());
  // Both handles still hold the ended process's id, yet nothing runs there to open or end.
  EXPECT_FALSE(opened->kill().ok());
  EXPECT_FALSE(processes_->open(child.pid()).ok());
  EXPECT_FALSE(processes_->usage(child.pid()).ok());
  // The child object is still in scope, so this shows that an ended process drops out of the list
  // while a handle to it is held.
  EXPECT_EQ(find(child.pid(), SnapshotDetail::names), nullptr);
}

TEST_F(WindowsSnapshotTest, CanonicalPathsAreAbsoluteResolvedAndWithoutTheLongPrefix) {
  fs::create_directories(root_.dir() / "a" / "b");
  {
    std::ofstream(root_.dir() / "a" / "b" / "file.txt") << "x";
  }
  const fs::path expected = fs::canonical(root_.dir() / "a" / "b" / "file.txt");
  // The dot stays in place and the step up cancels the first b, so this comes down to a, b,
  // file.txt, the same file as above.
  auto resolved = processes_->canonical_path(root_.dir() / "a" / "." / "b" / ".." / "b" / "file.txt");
  ASSERT_TRUE(resolved.ok()) << resolved.error().joined();
  EXPECT_EQ(*resolved, expected);
  // The literal is two backslashes, a question mark and a backslash, each backslash doubled for
  // the compiler.
  EXPECT_FALSE(resolved->native().starts_with(L"\\\\?\\"));
  // Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, so a file that resolves says
  // nothing about folders.
  auto folder = processes_->canonical_path(root_.dir() / "a");
  ASSERT_TRUE(folder.ok()) << "a folder resolves too";
  EXPECT_EQ(*folder, fs::canonical(root_.dir() / "a"));

  auto missing = processes_->canonical_path(root_.dir() / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  // Id 0 is the idle entry, which cannot be opened.
  EXPECT_FALSE(processes_->open(0).ok());
  EXPECT_FALSE(processes_->open(0x7ffffff0).ok());
}

}  // namespace
}  // namespace mirvel::platform
