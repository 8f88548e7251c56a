// The service's data folder made its own at the start: a folder another account made first in its
// place, or a link there, is moved aside whole and a new one made.

#include "service/data_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/testing/faulty_files.h"
#include "platform/testing/read_file.h"
#include "platform/testing/test_env.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using platform::testing::kFilesFacility;

// Runs claim_data_folder against a test environment with a clock set by hand and a plan of faults
// for file operations. The cases plant a folder at dir_, claim it, then look at what lies there
// and beside it.
class DataFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // This moment is the suffix in aside_: 18 December 2026, 04:15:03 becomes 20261218-041503.
    // Change the two together.
    clock_.set_system_now(std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours{4} +
                          std::chrono::minutes{15} + std::chrono::seconds{3});
  }

  // What lies beside the data folder, by name.
  std::vector<std::string> beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.parent_path())) names.push_back(platform::path_text(e.path().filename()));
    // A directory is listed in no set order, and the tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The members below are built from this one and from each other, so their order of declaration
  // matters.
  platform::testing::TestEnv env_;
  platform::testing::FakeClock& clock_ = env_.fake_clock();
  const fs::path dir_ = env_.paths().machine_data_dir();
  const std::string name_ = platform::path_text(dir_.filename());
  const std::string aside_ = name_ + ".foreign-20261218-041503";
};

TEST_F(DataFolderTest, AFolderOfItsOwnIsMadeOrKeptWithNothingToLog) {
  // The second round meets the folder that the first one left.
  for (int round = 0; round < 2; ++round) {
    auto claimed = claim_data_folder(env_);
    ASSERT_TRUE(claimed.ok()) << claimed.error().joined();
    // Success carries an optional log line; here it has to be absent.
    EXPECT_FALSE(*claimed);
  }
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(beside(), std::vector<std::string>{name_});
}

// The system's error of a kind, as a fault of the plan answers it.
platform::testing::Fault fault_of(ErrorKind kind) {
  // The kind is turned into the running system's own error number, so the same cases work on each
  // system.
  return {.status = static_cast<uint32_t>(platform::os_error_code(platform::os_error(kind)))};
}

// The backends refuse a folder of another account, and a link in its place, as access_denied
// (on Linux below for real); the plan stands in for them here, on each system.
TEST_F(DataFolderTest, AFolderThatIsNotOursIsMovedAsideWholeAndANewOneMade) {
  const std::string refusal = platform::os_error_text(ErrorKind::access_denied);
  struct Case {
    std::string what;
    std::vector<std::string> taken;  // names beside it taken already
    std::string aside;
  } cases[] = {
      {"the first name free", {}, aside_},
      {"the first two names taken", {aside_, aside_ + "-2"}, aside_ + "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An aside folder left by the case before would take the first name and shift the expected
    // suffix.
    fs::remove_all(dir_.parent_path());
    fs::create_directories(dir_);
    // A marker: finding it under the aside name shows that the contents moved along with the
    // folder.
    std::ofstream(dir_ / "channels.json") << "planted";
    for (const std::string& t : c.taken) fs::create_directories(dir_.parent_path() / t);
    // Only the first check of dir_ is refused, so a later check of the new folder can pass.
    env_.plan().fail_nth(kFilesFacility, "ensure_owner_only_dir", 1, fault_of(ErrorKind::access_denied),
                         dir_.string());

    auto claimed = claim_data_folder(env_);
    ASSERT_TRUE(claimed.ok()) << claimed.error().joined();
    const fs::path aside = dir_.parent_path() / c.aside;
    // value_or turns a missing log line into a plain mismatch, with no access to an empty
    // optional.
    EXPECT_EQ(claimed->value_or(""), "запуск: папка данных " + platform::path_text(dir_) + " была чужой (" + refusal +
                                         ") - отодвинута в " + platform::path_text(aside) + ", создана своя");
    EXPECT_EQ(platform::testing::read_file(aside / "channels.json"), "planted");
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_TRUE(fs::is_empty(dir_));
    env_.plan().clear();
  }
}

TEST_F(DataFolderTest, OtherFailuresMoveNothingAndAreTheAnswer) {
  // The text of the busy kind, which the first case expects back with nothing added.
  const std::string disk_full = platform::os_error_text(ErrorKind::busy);
  struct Case {
    std::string what;
    // The call whose failure the case is about; `kind` is how it fails.
    std::string operation;
    ErrorKind kind;
    std::string error;
  } cases[] = {
      {"the folder cannot be made or checked", "ensure_owner_only_dir", ErrorKind::busy, disk_full},
      {"a foreign folder that cannot be moved", "move_folder", ErrorKind::access_denied,
       "папка данных " + platform::path_text(dir_) + " чужая (" + platform::os_error_text(ErrorKind::access_denied) +
           "), и отодвинуть её не удалось: " + platform::os_error_text(ErrorKind::access_denied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.parent_path());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "channels.json") << "planted";
    // A move is tried only for a foreign folder, so the move_folder case first needs access_denied
    // here. The other case gets its own kind, busy, which does not mark the folder as foreign.
    env_.plan().fail_nth(kFilesFacility, "ensure_owner_only_dir", 1,
                         fault_of(c.operation == "move_folder" ? ErrorKind::access_denied : c.kind), dir_.string());
    // Every call fails, so a further try under another name could not succeed either.
    if (c.operation == "move_folder") env_.plan().fail_every(kFilesFacility, "move_folder", fault_of(c.kind));

    auto claimed = claim_data_folder(env_);
    ASSERT_FALSE(claimed.ok());
    EXPECT_EQ(claimed.error().joined(), c.error);
    // Neither an aside folder nor a leftover of a failed attempt may lie beside it.
    EXPECT_EQ(beside(), std::vector<std::string>{name_});
    EXPECT_EQ(platform::testing::read_file(dir_ / "channels.json"), "planted");
    env_.plan().clear();
  }
}

#ifndef _WIN32
// A folder another uid made first in the stand-in's place, and a link there: only root can give
// a folder away, and the service runs as root.
TEST_F(DataFolderTest, OnLinuxAFolderOfAnotherUidOrALinkIsMovedAsideAndTheNewOneIsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  // chown takes a bare number, so no account with this uid has to exist.
  constexpr uid_t kOther = 54321;
  // Outside the parent folder, so clearing that between cases does not reach it; it is removed
  // separately.
  const fs::path elsewhere = dir_.parent_path().parent_path() / "elsewhere";
  struct Case {
    std::string what;
    // Returns void, as the ASSERT macros inside require; a failed one leaves only the lambda.
    std::function<void()> plant;
  } cases[] = {
      {"a folder of another uid",
       [&] {
         fs::create_directories(dir_);
         std::ofstream(dir_ / "channels.json") << "planted";
         ASSERT_EQ(::chown((dir_ / "channels.json").c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chown(dir_.c_str(), kOther, kOther), 0);
       }},
      {"a link to a folder of ours",
       [&] {
         fs::create_directories(elsewhere);
         std::ofstream(elsewhere / "channels.json") << "planted";
         // Only the parent is made, because the link needs the name dir_ to be free.
         fs::create_directories(dir_.parent_path());
         fs::create_directory_symlink(elsewhere, dir_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.parent_path());
    fs::remove_all(elsewhere);
    c.plant();
    // No fault is planned in this test: the real backend must refuse what was planted, or the
    // claim below would prove nothing.
    ASSERT_FALSE(env_.files().ensure_owner_only_dir(dir_).ok()) << "refused as it is";

    auto claimed = claim_data_folder(env_);
    ASSERT_TRUE(claimed.ok()) << claimed.error().joined();
    ASSERT_TRUE(claimed->has_value());
    const fs::path aside = dir_.parent_path() / aside_;
    // In the link case the aside name is the moved link itself, and the read goes through it to
    // `elsewhere`.
    EXPECT_EQ(platform::testing::read_file(aside / "channels.json"), "planted");
    struct stat st {};
    // lstat does not follow links, so a link still in place would fail the S_ISDIR check; stat
    // would report its target.
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_empty(dir_));
    // The same check that refused the planted entry now accepts the new folder.
    EXPECT_TRUE(env_.files().ensure_owner_only_dir(dir_).ok());
    // Only the link case makes this folder. Moving the link aside must leave its target and the
    // file in it untouched.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(platform::testing::read_file(elsewhere / "channels.json"), "planted");
    }
  }
  fs::remove_all(elsewhere);
}
#endif

}  // namespace
}  // namespace mirvel::service
