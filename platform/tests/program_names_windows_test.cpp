// A running program whose name is outside the ANSI code page: the snapshot names it in UTF-8,
// and the system's rule finds it in any letter case.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/backend_windows.h"
#include "platform/path_text.h"
#include "platform/program_names.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsProgramNamesTest, ACyrillicProgramIsListedAndFoundInAnyCase) {
  ScratchRoot root;
  const std::string name = "Блокнот Тест.EXE";
  const fs::path exe = root.dir() / text_path(name);
  fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe", exe);
  auto processes = windows_backend::make_processes();
  auto child = processes->spawn(exe, {"sleep", "30"}, {});
  ASSERT_TRUE(child.ok()) << child.error().joined();

  auto snapshot = processes->snapshot(SnapshotDetail::names_and_paths);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().joined();
  const ProcessInfo* info = nullptr;
  for (const auto& p : *snapshot) {
    if (p.pid == child->pid()) info = &p;
  }
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, name);
  EXPECT_EQ(path_text(info->exe.filename()), name);
  EXPECT_TRUE(is_program_name(info->name, "блокнот тест.exe"));
  EXPECT_FALSE(is_program_name(info->name, "блокнот тест2.exe"));
  EXPECT_TRUE(child->kill_and_wait().ok());
}

}  // namespace
}  // namespace mirvel::platform
