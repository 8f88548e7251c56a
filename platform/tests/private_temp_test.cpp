// The person's temporary folder for downloads: made private, narrowed when it is theirs, and
// replaced by a private folder of their own when another user holds the name.

#include "platform/private_temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "platform/env.h"
#include "platform/testing/relocated_environment.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
}

class PrivateTempTest : public ::testing::Test {
protected:
  testing::ScratchDir root_;
  std::unique_ptr<Env> env_ = make_system_env(testing::relocated_environment(root_.path()));
  const Paths& paths() { return env_->paths(); }
  fs::path named() { return user_temp_dir(paths()); }
};

TEST_F(PrivateTempTest, ThePersonsOwnFolderIsMadeOrNarrowedTo0700) {
  EXPECT_EQ(named(), paths().temp_dir() / ("mirvel-" + std::to_string(::getuid())));
  const mode_t old_mask = ::umask(0);
  auto made = ensure_user_temp_dir(paths());
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_EQ(*made, named());
  EXPECT_EQ(mode_of(named()), 0700u);

  // Left wider by an earlier program or by hand: the person's downloads still go there.
  for (mode_t wide : {0755, 0777, 0500}) {
    ASSERT_EQ(::chmod(named().c_str(), wide), 0);
    auto again = ensure_user_temp_dir(paths());
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(*again, named());
    EXPECT_EQ(mode_of(named()), 0700u) << wide;
  }
}

TEST_F(PrivateTempTest, ANameHeldByALinkOrAFileGivesAPrivateFolderOfTheirOwn) {
  const fs::path target = root_.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(target, named()); }},
      {"a dangling link", [&] { fs::create_directory_symlink(root_.path() / "missing", named()); }},
      {"a file", [&] { std::ofstream(named()) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(paths().temp_dir())) left.push_back(e.path());
    for (const auto& p : left) fs::remove_all(p);
    fs::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    c.plant();

    auto dir = ensure_user_temp_dir(paths());
    ASSERT_TRUE(dir) << dir.error().joined();
    EXPECT_NE(*dir, named());
    EXPECT_EQ(dir->parent_path(), paths().temp_dir());
    EXPECT_TRUE(dir->filename().string().starts_with(named().filename().string() + "-"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*dir)));
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(mode_of(target), 0755u) << "the link's target is not touched";
    EXPECT_TRUE(fs::is_empty(target));

    // The same private folder serves the next download.
    auto again = ensure_user_temp_dir(paths());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *dir);
  }
}

TEST_F(PrivateTempTest, AnotherUsersFolderIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir(named().c_str(), 0700), 0);
  ASSERT_EQ(::chown(named().c_str(), 65534, 65534), 0);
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
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(mode_of(named()), 0777u) << "another user's folder is left as it is";
}

}  // namespace
}  // namespace mirvel::platform
