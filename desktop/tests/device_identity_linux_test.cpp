// The device record's Linux forms: the XDG data folder, file modes, the system's own error
// texts, and forked processes creating the record at once.
#include "desktop/device_identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/tests/device_identity_fixture.h"
#include "platform/testing/forked_children.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;

TEST_F(DeviceIdentityTest, DataFolderFollowsXdgThenHome) {
  EXPECT_EQ(*app_data_dir(env_), root_.config() / "Mirvel");
  platform::ProcessEnvironment variables = root_.environment();
  variables.set("XDG_CONFIG_HOME", "relative");
  platform::testing::TestEnv relative(variables);
  EXPECT_EQ(*app_data_dir(relative), root_.dir() / "home/.config/Mirvel");
  variables.unset("XDG_CONFIG_HOME").set("HOME", "");
  platform::testing::TestEnv homeless(variables);
  auto none = app_data_dir(homeless);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().outermost(), "нет переменной APPDATA");
  EXPECT_EQ(device_id(homeless).error().outermost(), "нет переменной APPDATA");
  EXPECT_EQ(remember_device(homeless, "t", std::nullopt).error().outermost(), "нет переменной APPDATA");
  EXPECT_FALSE(fs::exists(root_.config() / "Mirvel")) << "naming the folder creates nothing";
}

TEST_F(DeviceIdentityTest, FolderAndFileArePrivateAndStaleTemporaryFilesAreLeftAlone) {
  spit(folder() / "device.json.tmp", "stale");
  fs::permissions(folder(), fs::perms(0755));
  ASSERT_TRUE(remember_device(env_, "t", std::nullopt).ok());
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(file_mode(folder()), 0700u) << "an existing folder is narrowed";
  EXPECT_EQ(slurp(folder() / "device.json.tmp"), "stale");

  fs::remove_all(folder());
  EXPECT_EQ(*device_id(env_), kGuidId);
  EXPECT_EQ(file_mode(folder()), 0700u) << "a new folder is private";
}

// A device.json that cannot be read at all may be one the person can still repair: it is not
// replaced, so its token and e-mail are not lost.
TEST_F(DeviceIdentityTest, FilesThatCannotBeReadAreNeverReplaced) {
  spit(file() / "inside", "");  // a folder in its place does not read
  for (int round = 0; round < 2; ++round) {
    auto id = device_id(env_);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().joined(), "не удалось прочитать " + file().string() + ": Is a directory (os error 21)");
    EXPECT_EQ(device_token(env_).error().outermost(), "не удалось прочитать " + file().string());
    EXPECT_EQ(remember_device(env_, "t", "e").error().outermost(), "не удалось прочитать " + file().string());
    EXPECT_TRUE(fs::exists(file() / "inside"));
  }
  EXPECT_FALSE(fs::exists(folder() / "device.json.bad"));
}

// Without a machine GUID every new record has a new random id, so processes that find no record
// at once must still end up with one: the first to place its record wins, the others read it.
TEST_F(DeviceIdentityTest, ProcessesCreatingTheRecordAtOnceAgreeOnOne) {
  remove_guid();
  constexpr int kProcesses = 24;
  auto out = [this](int i) { return root_.dir() / ("id-" + std::to_string(i)); };
  auto statuses = platform::run_in_children(kProcesses, [&](int i) {
    auto id = device_id(env_);
    std::ofstream(out(i)) << (id ? *id : "error: " + id.error().joined());
    return id ? 0 : 1;
  });
  const std::string id = current_device(env_)->id;
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(statuses[i], 0);
    EXPECT_EQ(slurp(out(i)), id);
  }
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"device.json"}));
}

}  // namespace
}  // namespace mirvel::desktop
