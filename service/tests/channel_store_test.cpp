#include "service/channel_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/testing/test_env.h"
#include "platform/testing/read_file.h"
#include "platform/testing/file_links.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::service {
namespace {

using platform::testing::read_file;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ChannelStoreTest : public ::testing::Test {
protected:
  std::filesystem::path dir() const { return scratch_.path() / "data"; }
  std::filesystem::path file() const { return dir() / "channels.json"; }
  std::string saved() const { return read_file(file()); }
  ChannelStore& store() {
    if (!store_) store_ = std::make_unique<ChannelStore>(env_.files(), dir(), [this] { return now_; });
    return *store_;
  }
  void write(const std::string& text) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(platform::testing::write_file(file(), text).ok());
  }
  // Removes the file, so the next save shows up as a new file.
  void forget_file() { std::filesystem::remove(file()); }

  platform::testing::ScratchDir scratch_;
  platform::testing::TestEnv env_;
  uint64_t now_ = 1'000'000'000;
  std::unique_ptr<ChannelStore> store_;
};

TEST_F(ChannelStoreTest, FirstSeenSavesAtOnceAndCreatesTheFolder) {
  EXPECT_TRUE(store().seen_channels().empty());
  EXPECT_FALSE(std::filesystem::exists(dir()));  // nothing is written before the first mark
  store().mark_seen("Германия");
  EXPECT_EQ(saved(), "{\"seen\":{\"Германия\":1000000000},\"failed\":{}}");
  EXPECT_FALSE(std::filesystem::exists(dir() / "channels.json.tmp"));
}

TEST_F(ChannelStoreTest, ADataFolderThatIsALinkGetsNothing) {
  const auto elsewhere = scratch_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  if (!platform::testing::make_folder_link(elsewhere, dir())) GTEST_SKIP() << "no links here (wine makes none)";
  store().mark_failed("Германия");
  store().mark_seen("Франция");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(store().failed_channels(), std::vector<std::string>{"Германия"});  // kept in memory
}

TEST_F(ChannelStoreTest, SeenSavesAreThrottledAcrossAllNames) {
  store().mark_seen("a");
  store().mark_seen("b");  // new names save at once, and each such save restarts the interval
  forget_file();
  now_ += 30'000;
  store().mark_seen("b");
  now_ += 29'999;
  store().mark_seen("a");
  EXPECT_FALSE(std::filesystem::exists(file())) << "59,999 ms after the last seen save";
  now_ += 1;
  store().mark_seen("b");
  EXPECT_EQ(saved(), "{\"seen\":{\"a\":1000059999,\"b\":1000060000},\"failed\":{}}");
  forget_file();
  now_ += 59'999;
  store().mark_seen("a");
  EXPECT_FALSE(std::filesystem::exists(file())) << "the interval starts anew from the save";
  now_ += 1;
  store().mark_seen("a");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ChannelStoreTest, FailedAlwaysSavesAndLeavesTheThrottleAlone) {
  store().mark_seen("a");
  now_ += 10;
  store().mark_failed("a");
  EXPECT_EQ(saved(), "{\"seen\":{},\"failed\":{\"a\":1000000010}}");
  forget_file();
  now_ += 10;
  store().mark_seen("a");  // new to seen again after the failure: saved at once
  EXPECT_EQ(saved(), "{\"seen\":{\"a\":1000000020},\"failed\":{}}");
  store().mark_seen("b");
  forget_file();
  now_ += 59'000;
  store().mark_seen("b");  // 59,020 ms after mark_seen's last save: nothing
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ChannelStoreTest, ABackwardClockHoldsSavesOfKnownNamesOnly) {
  store().mark_seen("a");
  forget_file();
  now_ -= 500'000;
  store().mark_seen("a");
  EXPECT_FALSE(std::filesystem::exists(file()));
  now_ += 500'000 + 59'999;
  store().mark_seen("a");
  EXPECT_FALSE(std::filesystem::exists(file()));
  store().mark_seen("new");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ChannelStoreTest, AnEmptyNameDoesNothing) {
  write("not json");
  store().mark_seen("");
  store().mark_failed("");
  EXPECT_EQ(saved(), "not json");
  store().mark_seen("x");  // the load happens only now
  EXPECT_EQ(saved(), "{\"seen\":{\"x\":1000000000},\"failed\":{}}");
}

TEST_F(ChannelStoreTest, ListsCountEntriesAtTheWindowsEdge) {
  now_ = 10'000'000'000;
  store().mark_failed("old");
  store().mark_failed("edge");
  now_ += FAILED_WINDOW_MS;
  store().mark_seen("fresh");
  // "old" and "edge" failed exactly one window ago; one millisecond later only "fresh" counts.
  EXPECT_EQ(sorted(store().failed_channels()), (std::vector<std::string>{"edge", "old"}));
  now_ += 1;
  EXPECT_TRUE(store().failed_channels().empty());
  EXPECT_EQ(store().seen_channels(), std::vector<std::string>{"fresh"});
  // Listing removes nothing: the aged entries stay in memory and are saved with the next mark.
  store().mark_failed("x");
  EXPECT_NE(saved().find("\"old\""), std::string::npos);
}

// Nothing but channels.json itself: no temporary file is left behind.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return sorted(names);
}

TEST_F(ChannelStoreTest, SavesReplaceTheFileThroughATemporaryOne) {
  write("{\"seen\":{\"a\":1000000000}}");
  // What an older save that was cut short left behind is not ours to touch.
  ASSERT_TRUE(platform::testing::write_file(dir() / "channels.json.tmp", "half a fi").ok());
  store().mark_failed("b");
  EXPECT_EQ(saved(), "{\"seen\":{\"a\":1000000000},\"failed\":{\"b\":1000000000}}");
  EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"channels.json", "channels.json.tmp"}));
}

// Whichever step of a save fails, channels.json stays as it was, the change stays in memory and
// the next save carries it.
TEST_F(ChannelStoreTest, AFailedSaveKeepsTheFileAndTheChangeInMemory) {
  const char* steps[] = {"ensure_owner_only_dir", "begin_replacement", "replacement_write", "replacement_commit"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    forget_file();
    store_.reset();
    store().mark_seen("kept");
    const std::string kept = saved();
    env_.plan().fail_every(platform::testing::kFilesFacility, step);
    store().mark_seen("new");
    EXPECT_EQ(sorted(store().seen_channels()), (std::vector<std::string>{"kept", "new"}));
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"channels.json"});
    EXPECT_EQ(saved(), kept);
    env_.plan().clear();
    store().mark_failed("f");
    EXPECT_EQ(saved(),
              "{\"seen\":{\"kept\":1000000000,\"new\":1000000000},\"failed\":{\"f\":1000000000}}");
  }
}

}  // namespace
}  // namespace mirvel::service
