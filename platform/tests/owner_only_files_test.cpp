/*
 * Checks on a real scratch folder what the owner-only calls leave on disk: mode 0755 from
 * ensure_owner_only_dir, 0700 from ensure_private_dir, and a folder moved whole by move_folder.
 * The tests first spoil the state, by a wide mode, a lax umask, a link or a file in the folder's
 * place, then call the function and read the result back from the file system. Some of them change
 * the umask, which belongs to the whole process, so it has to be put back for the tests that
 * follow.
 */
#include "platform/backend/owner_only_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/os_error.h"
#include "platform/testing/file_links.h"
#include "platform/testing/file_modes.h"
#include "platform/testing/scratch_dir.h"
#include "platform/testing/system_errors.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::access_text;
using testing::has_mode;

// root_ is initialised from scratch_, and members are built in the order they are declared, so
// scratch_ has to stay first.
class OwnerOnlyFilesTest : public ::testing::Test {
protected:
  testing::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
};

TEST_F(OwnerOnlyFilesTest, CreatesTheFolderAndTakesAwayOthersWriteRights) {
  fs::path dir = root_ / "var" / "lib" / "mirvel";
  ASSERT_TRUE(ensure_owner_only_dir(dir).ok());
  ASSERT_TRUE(testing::set_mode(dir, 0777));
  // Without this check the test would pass even if the widening had done nothing, since the folder
  // already had the wanted mode.
  ASSERT_FALSE(has_mode(dir, 0755)) << "the test's widening did not hold";
  ASSERT_TRUE(ensure_owner_only_dir(dir).ok());
  EXPECT_TRUE(has_mode(dir, 0755)) << access_text(dir);
}

TEST_F(OwnerOnlyFilesTest, ALooseUmaskLeavesNoNewFolderWritableByOthers) {
  for (unsigned mask : {002u, 000u}) {
    SCOPED_TRACE(mask);
    // The second mask needs folders made afresh; those left by the first round would already
    // exist, and their creation would go untested.
    fs::remove_all(root_ / "var");
    const unsigned old_mask = testing::set_umask(mask);
    Status made = ensure_owner_only_dir(root_ / "var" / "lib" / "mirvel");
    // Put back before the assertion, because a failed ASSERT returns from the test at once and
    // would leave the lax mask to later tests.
    testing::set_umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error().joined();
    // A plain mkdir asking for 0777 would give 0775 under mask 002 and 0777 under 000. The parents
    // are checked too, as whoever can write to a parent can replace the folder inside it.
    for (const fs::path& p : {root_ / "var", root_ / "var" / "lib", root_ / "var" / "lib" / "mirvel"}) {
      EXPECT_TRUE(has_mode(p, 0755)) << p << " " << access_text(p);
    }
  }
}

TEST_F(OwnerOnlyFilesTest, RefusesALinkAndAFile) {
  fs::create_directories(root_ / "real");
  std::ofstream(root_ / "file") << "x";
  const bool linked = testing::make_folder_link(root_ / "real", root_ / "link");
  struct Case {
    fs::path dir;
    std::string error;
  } cases[] = {
      {root_ / "link", "папка " + (root_ / "link").string() + " - ссылка, писать в неё нельзя"},
      {root_ / "file", os_error_text(testing::not_a_folder_code())},
  };
  for (const auto& c : cases) {
    if (c.dir == root_ / "link" && !linked) continue;  // wine makes no links
    auto s = ensure_owner_only_dir(c.dir);
    ASSERT_FALSE(s.ok()) << c.dir;
    EXPECT_EQ(s.error().joined(), c.error);
    // A link is no folder of ours, which the service's start tells apart from other failures.
    if (c.dir == root_ / "link") {
      EXPECT_EQ(s.error().kind(), ErrorKind::access_denied);
    }
  }
  // The refused call made nothing in the link's target.
  EXPECT_TRUE(fs::is_empty(root_ / "real"));
}

TEST_F(OwnerOnlyFilesTest, AFolderOrALinkInItsPlaceMovesWholeButNeverOverAnother) {
  fs::create_directories(root_ / "data" / "inner");
  std::ofstream(root_ / "data" / "inner" / "f") << "x";
  ASSERT_TRUE(move_folder(root_ / "data", root_ / "aside").ok());
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_TRUE(fs::exists(root_ / "aside" / "inner" / "f"));

  // The target is left empty on purpose: a POSIX rename replaces an empty folder without an error,
  // so only a move that rules out replacing reports that it exists.
  fs::create_directories(root_ / "taken");
  Status over = move_folder(root_ / "aside", root_ / "taken");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::exists) << over.error().joined();
  EXPECT_TRUE(fs::exists(root_ / "aside" / "inner" / "f"));
  EXPECT_TRUE(fs::is_empty(root_ / "taken"));
  EXPECT_EQ(move_folder(root_ / "missing", root_ / "anywhere").error().kind(), ErrorKind::not_found);

  if (!testing::make_folder_link(root_ / "aside", root_ / "link")) return;  // wine makes no links
  // exists follows links and is_symlink does not, so the two checks together tell a moved link
  // from a moved target.
  ASSERT_TRUE(move_folder(root_ / "link", root_ / "link-aside").ok());
  EXPECT_TRUE(fs::is_symlink(root_ / "link-aside"));
  EXPECT_TRUE(fs::exists(root_ / "aside" / "inner" / "f")) << "the link moved, not its target";
}

TEST_F(OwnerOnlyFilesTest, PrivateFolderIsMadeOrNarrowedTo0700) {
  const unsigned old_mask = testing::set_umask(0);  // a lax umask must not widen it
  fs::path dir = root_ / "home" / ".config" / "Mirvel";
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  // The parents made on the way are private as well, unlike a folder that gets 0700 only at its
  // last step.
  for (const fs::path& p : {root_ / "home", root_ / "home" / ".config", dir}) {
    EXPECT_TRUE(has_mode(p, 0700)) << p << " " << access_text(p);
  }
  ASSERT_TRUE(testing::set_mode(dir, 0755));
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  // Wine keeps a DACL as mode bits and takes no others' bits away for a DACL without them.
  if (!testing::runs_under_wine()) {
    EXPECT_TRUE(has_mode(dir, 0700)) << access_text(dir);
  }
  testing::set_umask(old_mask);

  std::ofstream(root_ / "file") << "x";
  auto s = ensure_private_dir(root_ / "file");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), os_error_text(testing::not_a_folder_code()));
}

}  // namespace
}  // namespace mirvel::platform
