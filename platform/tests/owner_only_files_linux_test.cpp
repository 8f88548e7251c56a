// Folders of another user, which only root can make here.

#include "platform/backend/owner_only_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing/scratch_dir.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

// Root may normally change any folder's mode, so the error expected here has to come from the
// functions' own look at the owner, not from a failed system call on the folder.
TEST(OwnerOnlyFilesLinuxTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  testing::ScratchDir root;
  fs::create_directories(root.path() / "foreign");
  // Any uid but the caller's 0 makes the folder foreign.
  ASSERT_EQ(::chown((root.path() / "foreign").c_str(), 65534, 65534), 0);
  for (auto ensure : {&ensure_owner_only_dir, &ensure_private_dir}) {
    auto s = ensure(root.path() / "foreign");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().joined(), "Operation not permitted (os error 1)");
  }
}

}  // namespace
}  // namespace mirvel::platform
