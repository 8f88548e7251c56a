// The Windows twins of the test library's process helpers: a "group" is a process and what it
// started, which the harnesses end when a test leaves programs behind.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/backend_windows.h"
#include "platform/handle_windows.h"
#include "platform/testing/process_groups.h"
#include "platform/testing/process_memory.h"

namespace mirvel::platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(WindowsProcessGroupsTest, EndingAGroupEndsTheProcessAndWhatItStartedButNeverOurs) {
  auto processes = windows_backend::make_processes();
  auto child = processes->spawn(fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe", {"grandchild"},
                                {Stdio::null_device, Stdio::pipe, Stdio::null_device, std::nullopt, true});
  ASSERT_TRUE(child.ok());
  auto out = child->take_stdout();
  std::string line;
  char c;
  for (auto n = out->read({&c, 1}); n.ok() && *n == 1 && c != '\n'; n = out->read({&c, 1})) line += c;
  const uint32_t grandchild = static_cast<uint32_t>(std::stoul(line));
  // Detached, so only the group's end can take them. The handles keep both ids from going to
  // another process once they end, which asking again by id would then end instead.
  const uint32_t leader = child->pid();
  OwnedHandle held[] = {OwnedHandle(::OpenProcess(SYNCHRONIZE, FALSE, leader)),
                        OwnedHandle(::OpenProcess(SYNCHRONIZE, FALSE, grandchild))};
  ASSERT_TRUE(held[0].is_open() && held[1].is_open());
  child->detach();

  EXPECT_EQ(process_group_of(leader), std::optional<uint32_t>(leader));
  EXPECT_TRUE(kill_process_group(leader));
  for (const OwnedHandle& h : held) EXPECT_EQ(::WaitForSingleObject(h.get(), 10'000), WAIT_OBJECT_0);
  EXPECT_FALSE(kill_process_group(leader)) << "nothing left in it";
  EXPECT_EQ(process_group_of(leader), std::nullopt);
  EXPECT_FALSE(kill_process_group(::GetCurrentProcessId()));
  EXPECT_GT(peak_resident_kib(), 0u);
}

}  // namespace
}  // namespace mirvel::platform::testing
