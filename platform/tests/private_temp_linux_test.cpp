// Another user's folders under the temporary folder, which only root can make here.

#include "platform/backend/private_temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/testing/relocated_environment.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

class PrivateTempLinuxTest : public ::testing::Test {
protected:
  testing::ScratchDir root_;
  // Built from root_'s path, so root_ has to stay declared above it: members are initialised in
  // declaration order.
  std::unique_ptr<Env> env_ = make_system_env(testing::relocated_environment(root_.path()));
  const Paths& paths() { return env_->paths(); }
  fs::path named() { return user_temp_dir(paths()); }
};

TEST_F(PrivateTempLinuxTest, AnotherUsersFolderIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir(named().c_str(), 0700), 0);
  ASSERT_EQ(::chown(named().c_str(), 65534, 65534), 0);
  // Set by chmod because the umask trims the mode given to mkdir. Open to everyone, the folder can
  // be told from a usable one only by its owner.
  ASSERT_EQ(::chmod(named().c_str(), 0777), 0);
  // Nor a fall-back folder another user made under the name a fall-back would have.
  const fs::path decoy = paths().temp_dir() / (named().filename().string() + "-aaaaaa");
  ASSERT_EQ(::mkdir(decoy.c_str(), 0700), 0);
  ASSERT_EQ(::chown(decoy.c_str(), 65534, 65534), 0);

  auto dir = ensure_user_temp_dir(paths());
  ASSERT_TRUE(dir) << dir.error().joined();
  EXPECT_NE(*dir, named());
  EXPECT_NE(*dir, decoy);
  struct stat st {};
  // lstat does not follow a link, so the owner and mode are those of the returned entry itself.
  // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so 0700
  // has to match exactly.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(named().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "another user's folder is left as it is";
}

}  // namespace
}  // namespace mirvel::platform
