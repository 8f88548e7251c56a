/*
 * Runs copies of sleep under chosen names and checks how the Linux backend sees them from outside:
 * listed in a snapshot, or opened by id. The fixture gives each test a fresh folder for the
 * copies; start_copy returns the child that owns the process, and find looks up its id in a
 * snapshot. The child has to stay in scope while it is looked for, and the names stay within the
 * 15 characters the kernel keeps.
 */
#include "platform/process_snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/backend_linux.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"

namespace mirvel::platform {
namespace {

// The Linux backend's facility, which these tests check against the real system.
Processes& linux_processes() {
  static const std::unique_ptr<Processes> processes = linux_backend::make_processes(ProcessEnvironment());
  return *processes;
}

namespace fs = std::filesystem;

class ProcessSnapshotTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mirvel-snap-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Image paths come back with links resolved, so the comparisons would fail if the temporary
    // folder were itself reached through a link.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A running copy of sleep under its own file name.
  ChildProcess start_copy(const std::string& name) {
    fs::copy_file("/bin/sleep", dir_ / name, fs::copy_options::overwrite_existing);
    auto c = linux_processes().spawn(dir_ / name, {"30"}, {});
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  // The result points into the given list: it dangles once that snapshot is replaced or destroyed.
  // Null means the id is not listed.
  static const ProcessInfo* find(const std::vector<ProcessInfo>& all, uint32_t pid) {
    for (const auto& p : all)
      if (p.pid == pid) return &p;
    return nullptr;
  }

  fs::path dir_;
};

TEST_F(ProcessSnapshotTest, ListsNameAndPathAndKeepsTheStartNameAfterARename) {
  auto child = start_copy("Mirvel-Snap");
  auto snap = linux_processes().snapshot(SnapshotDetail::names_and_paths);
  ASSERT_TRUE(snap.ok());
  const ProcessInfo* info = find(*snap, child.pid());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "Mirvel-Snap");
  EXPECT_EQ(info->exe, dir_ / "Mirvel-Snap");
  EXPECT_EQ(info->argv0, (dir_ / "Mirvel-Snap").string());
  EXPECT_TRUE(std::is_sorted(snap->begin(), snap->end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));

  fs::rename(dir_ / "Mirvel-Snap", dir_ / "Mirvel-Snap.old");
  snap = linux_processes().snapshot(SnapshotDetail::names_and_paths);
  // Looked up again because assigning the new snapshot invalidated the old pointer. The path now
  // follows the renamed file while the name stays as it was at the start.
  info = find(*snap, child.pid());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "Mirvel-Snap");
  EXPECT_EQ(info->exe, dir_ / "Mirvel-Snap.old");
}

TEST_F(ProcessSnapshotTest, NamesMayHoldParenthesesAndBlanks) {
  // The system's stat line then reads like "123 (x) (Z y) S", so only the last closing parenthesis
  // ends the name and the state comes after it.
  auto child = start_copy("x) (Z y");
  for (auto detail : {SnapshotDetail::names, SnapshotDetail::names_and_paths}) {
    auto snap = linux_processes().snapshot(detail);
    ASSERT_TRUE(snap.ok());
    const ProcessInfo* info = find(*snap, child.pid());
    ASSERT_NE(info, nullptr) << "a name with \") (Z\" is no zombie";
    EXPECT_EQ(info->name, "x) (Z y");
    EXPECT_EQ(info->exe.empty(), detail == SnapshotDetail::names);
  }
}

TEST_F(ProcessSnapshotTest, SkipsZombies) {
  // Not waited for until the test ends, so once it exits it stays a zombie.
  auto child = linux_processes().spawn("/bin/true", {}, {});
  ASSERT_TRUE(child.ok());
  std::string stat_path = "/proc/" + std::to_string(child->pid()) + "/stat";
  ASSERT_TRUE(testing::eventually([&] {
    const std::string s = testing::read_file(stat_path, "");
    auto p = s.rfind(')');
    // The state letter is two past the last parenthesis: in "(true) Z" one blank lies between
    // them.
    return p != std::string::npos && s.size() > p + 2 && s[p + 2] == 'Z';
  }));
  auto snap = linux_processes().snapshot(SnapshotDetail::names_and_paths);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(find(*snap, child->pid()), nullptr);
}

TEST_F(ProcessSnapshotTest, OpenedProcessReadsTheImageAndKillsIt) {
  auto child = start_copy("orphan-core");
  fs::create_symlink(dir_, dir_.parent_path() / (dir_.filename().string() + "-link"));
  auto opened = linux_processes().open(child.pid());
  ASSERT_TRUE(opened.ok());
  auto image = opened->image_path();
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, dir_ / "orphan-core");
  // The link stands for the folder, not the file, so a link in the middle of a path has to be
  // resolved too.
  auto via_link =
      linux_processes().canonical_path(dir_.parent_path() / (dir_.filename().string() + "-link") / "orphan-core");
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(*via_link, *image);
  fs::remove(dir_.parent_path() / (dir_.filename().string() + "-link"));

  ASSERT_TRUE(opened->kill().ok());
  // The kill above went through the other handle; the child object still has to reap the process,
  // and gets the status of a killed one.
  auto st = child.kill_and_wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, killed_exit_status());
  // Its id is held, so the dead process is not mistaken for a newcomer with the same id.
  EXPECT_FALSE(opened->kill().ok());
}

TEST_F(ProcessSnapshotTest, MissingProcessAndPathFail) {
  EXPECT_FALSE(linux_processes().open(0).ok());
  // Far above the highest id Linux gives out, 4194304, so no process can have it.
  EXPECT_FALSE(linux_processes().open(0x7fffffff).ok());
  auto r = linux_processes().canonical_path(dir_ / "nothing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mirvel::platform
