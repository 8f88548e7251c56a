// The person's temporary folder for downloads: made private, narrowed when it is theirs, and
// replaced by a private folder of their own when another user holds the name.

#include "platform/backend/private_temp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "platform/env.h"
#include "platform/testing/file_links.h"
#include "platform/testing/file_modes.h"
#include "platform/testing/relocated_environment.h"
#include "platform/testing/scratch_dir.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::access_text;
using testing::has_mode;

class PrivateTempTest : public ::testing::Test {
protected:
  testing::ScratchDir root_;
  std::unique_ptr<Env> env_ = make_system_env(testing::relocated_environment(root_.path()));
  const Paths& paths() { return env_->paths(); }
  fs::path named() { return user_temp_dir(paths()); }
};

TEST_F(PrivateTempTest, ThePersonsOwnFolderIsMadeOrNarrowedTo0700) {
  EXPECT_EQ(named(), paths().temp_dir() / ("mirvel-" + testing::own_user_id()));
  const unsigned old_mask = testing::set_umask(0);
  auto made = ensure_user_temp_dir(paths());
  testing::set_umask(old_mask);
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_EQ(*made, named());
  EXPECT_TRUE(has_mode(named(), 0700)) << access_text(named());

  // Left wider by an earlier program or by hand: the person's downloads still go there.
  for (unsigned wide : {0755u, 0777u, 0500u}) {
    ASSERT_TRUE(testing::set_mode(named(), wide));
    auto again = ensure_user_temp_dir(paths());
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(*again, named());
    // Wine keeps a DACL as mode bits and takes no others' bits away for a DACL without them.
    if (testing::runs_under_wine()) continue;
    EXPECT_TRUE(has_mode(named(), 0700)) << wide << " " << access_text(named());
  }
}

TEST_F(PrivateTempTest, ANameHeldByALinkOrAFileGivesAPrivateFolderOfTheirOwn) {
  const fs::path target = root_.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<bool()> plant;  // false: the system makes no such thing here
  } cases[] = {
      {"a link to a folder", [&] { return testing::make_folder_link(target, named()); }},
      {"a dangling link", [&] { return testing::make_folder_link(root_.path() / "missing", named()); }},
      {"a file", [&] { return static_cast<bool>(std::ofstream(named()) << "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(paths().temp_dir())) left.push_back(e.path());
    for (const auto& p : left) fs::remove_all(p);
    fs::create_directory(target);
    ASSERT_TRUE(testing::set_mode(target, 0755));
    if (!c.plant()) continue;  // wine makes no links

    auto dir = ensure_user_temp_dir(paths());
    ASSERT_TRUE(dir) << dir.error().joined();
    EXPECT_NE(*dir, named());
    EXPECT_EQ(dir->parent_path(), paths().temp_dir());
    EXPECT_TRUE(dir->filename().string().starts_with(named().filename().string() + "-"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*dir)));
    EXPECT_TRUE(has_mode(*dir, 0700)) << access_text(*dir);
    EXPECT_TRUE(has_mode(target, 0755)) << "the link's target is not touched: " << access_text(target);
    EXPECT_TRUE(fs::is_empty(target));

    // The same private folder serves the next download.
    auto again = ensure_user_temp_dir(paths());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *dir);
  }
}

TEST_F(PrivateTempTest, APartialFileIsOwnerOnlyAndGetsItsNameOnlyByCommit) {
  auto dir = ensure_user_temp_dir(paths());
  ASSERT_TRUE(dir) << dir.error().joined();
  const fs::path final_path = *dir / "setup.exe";
  std::ofstream(final_path) << "older download";
  fs::path dropped;
  {
    auto part = create_partial_file(*dir);
    ASSERT_TRUE(part) << part.error().joined();
    dropped = part->path();
    EXPECT_EQ(dropped.parent_path(), *dir);
    EXPECT_TRUE(has_mode(dropped, 0700)) << access_text(dropped);
    ASSERT_TRUE(part->write("half").ok());
  }
  EXPECT_FALSE(fs::exists(dropped)) << "dropped before its commit, it is removed";

  auto first = create_partial_file(*dir);
  auto second = create_partial_file(*dir);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  ASSERT_TRUE(first->write("new ").ok());
  ASSERT_TRUE(first->write("download").ok());
  const fs::path written = first->path();
  ASSERT_TRUE(first->commit(final_path).ok());
  EXPECT_FALSE(fs::exists(written));
  std::ifstream in(final_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new download");
}

}  // namespace
}  // namespace mirvel::platform
