/*
 * Checks on Linux that the start's cleanup tells what a killed writer left from the temporary file
 * of a writer still at work, by killing forked writers halfway through a save and then running the
 * cleanup beside a live one.
 */
#include "desktop/stale_temp_files.h"

#include <gtest/gtest.h>

#include <csignal>

#include "desktop/device_identity.h"
#include "desktop/system_proxy.h"
#include "desktop/tests/desktop_test_root.h"
#include "platform/testing/forked_children.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writers of the device record and the stash killed before their rename, as by a crash, and a
// writer still at work: the start takes the first and leaves the second and everything else.
TEST(StaleTempFilesTest, TheStartTakesWhatKilledWritersLeftAndNothingElse) {
  ScratchRoot root;
  platform::testing::TestEnv env{root.environment()};
  // Files on disk are stamped by the real clock, so the fake one is set to the same present before
  // their ages are compared.
  env.fake_clock().set_system_now(std::chrono::system_clock::now());
  const fs::path folder = *app_data_dir(env);
  ASSERT_TRUE(remember_device(env, "token", "a@b.c").ok());
  const std::string record = slurp(folder / "device.json");
  const fs::path targets[] = {folder / "device.json", *stash_path(env)};
  platform::run_in_children(2, [&](int i) {
    auto save = env.files().begin_replacement(targets[i], platform::FileAccess::owner_only);
    // SIGKILL lets no destructor run, so the half-written file stays behind; the return below is
    // reached when the save could not begin or write.
    if (save && save->write("{\"id\": ")) std::raise(SIGKILL);
    return 1;
  });
  spit(folder / "device.json.tmp", "an older program's");
  std::vector<fs::path> killed;
  for (const auto& e : fs::directory_iterator(folder)) {
    // The dot after tmp matters: device.json.tmp ends without one, so the older program's file is
    // neither counted nor aged here.
    if (e.path().filename().string().find(".tmp.") == std::string::npos) continue;
    killed.push_back(e.path());
    fs::last_write_time(e.path(), fs::last_write_time(e.path()) - 2min);
  }
  ASSERT_EQ(killed.size(), 2u);
  // Begun after the loop, so its file keeps a present time while those of the killed writers are
  // two minutes old.
  auto at_work = env.files().begin_replacement(folder / "device.json", platform::FileAccess::owner_only);
  ASSERT_TRUE(at_work.ok());

  EXPECT_EQ(remove_stale_temp_files(env), 2u);
  for (const fs::path& p : killed) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(slurp(folder / "device.json"), record);
  EXPECT_EQ(slurp(folder / "device.json.tmp"), "an older program's");
  ASSERT_TRUE(at_work->write(record).ok());
  EXPECT_TRUE(at_work->commit().ok());
  EXPECT_EQ(**device_token(env), "token");
  EXPECT_EQ(remove_stale_temp_files(env), 0u);
}

}  // namespace
}  // namespace mirvel::desktop
