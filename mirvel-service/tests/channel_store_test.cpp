/*
 * Tests the channel store through its public calls and the exact text of its channels.json, and
 * the JSON reader and writer on their own. The fixture gives the store a clock that the tests move
 * by hand, so save intervals and age windows are checked to the millisecond without waiting. Many
 * tests delete the file first and then look for it again, which tells a save apart from a change
 * kept only in memory.
 */
#include "service/channel_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "test_files.h"

namespace mirvel::service {
namespace {

using testing::read_file;

// Lists are compared sorted, so the tests do not depend on the order in which the store returns
// names.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The store is built on the first call of store(), so a test can set the clock or write a file
// beforehand. Its clock reads now_ through this, so a later change of now_ takes effect at once.
// Resetting store_ stands for a restart of the service: the next call builds a new store over the
// same folder.
class ChannelStoreTest : public ::testing::Test {
protected:
  // A subfolder that does not exist at first, so the tests also cover its creation.
  std::filesystem::path dir() const { return scratch_.path() / "data"; }
  std::filesystem::path file() const { return dir() / "channels.json"; }
  std::string saved() const { return read_file(file()); }
  ChannelStore& store() {
    if (!store_) store_ = std::make_unique<ChannelStore>(dir(), [this] { return now_; });
    return *store_;
  }
  void write(const std::string& text) {
    std::filesystem::create_directories(dir());
    // A fatal assertion only leaves this helper, not the test that called it.
    ASSERT_TRUE(platform::write_whole_file(file(), text).ok());
  }
  // Removes the file, so the next save shows up as a new file.
  void forget_file() { std::filesystem::remove(file()); }

  testing::ScratchDir scratch_;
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
  // The throttled mark of a at 59,999 ms was kept in memory and goes out with this save, 60,000 ms
  // after the last one, carrying its own time.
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
  // A mark moves the name: a leaves seen when it enters failed, and the next mark_seen takes it
  // back.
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
  // The clock now stands before the last save. An unsigned difference would wrap to a huge number
  // here and look like an elapsed interval, so the store must not save.
  now_ -= 500'000;
  store().mark_seen("a");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The clock ends 59,999 ms after the first save, one short of the interval. A new name is saved
  // regardless.
  now_ += 500'000 + 59'999;
  store().mark_seen("a");
  EXPECT_FALSE(std::filesystem::exists(file()));
  store().mark_seen("new");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ChannelStoreTest, AnEmptyNameDoesNothing) {
  // Any save would replace this text, so finding it unchanged shows that neither call wrote the
  // file.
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
  // The window includes its edge: an age of exactly FAILED_WINDOW_MS counts, and one millisecond
  // more does not.
  now_ += 1;
  EXPECT_TRUE(store().failed_channels().empty());
  EXPECT_EQ(store().seen_channels(), std::vector<std::string>{"fresh"});
  // Listing removes nothing: the aged entries stay in memory and are saved with the next mark.
  store().mark_failed("x");
  EXPECT_NE(saved().find("\"old\""), std::string::npos);
}

TEST_F(ChannelStoreTest, SavesReplaceTheFileThroughATemporaryOne) {
  // The failed key is left out on purpose: the file must still load with an empty failed map, or a
  // would be missing from the next save.
  write("{\"seen\":{\"a\":1000000000}}");
  // What a save that was cut short left behind is overwritten by the next one.
  ASSERT_TRUE(platform::write_whole_file(dir() / "channels.json.tmp", "half a fi").ok());
  store().mark_failed("b");
  EXPECT_EQ(saved(), "{\"seen\":{\"a\":1000000000},\"failed\":{\"b\":1000000000}}");
  EXPECT_FALSE(std::filesystem::exists(dir() / "channels.json.tmp"));
}

TEST_F(ChannelStoreTest, AFailedSaveKeepsTheFileAndTheChangeInMemory) {
  store().mark_seen("kept");
  // A folder in the place of the temporary file makes its write fail.
  std::filesystem::create_directories(dir() / "channels.json.tmp");
  store().mark_seen("new");
  EXPECT_EQ(saved(), "{\"seen\":{\"kept\":1000000000},\"failed\":{}}");
  EXPECT_EQ(sorted(store().seen_channels()), (std::vector<std::string>{"kept", "new"}));
  std::filesystem::remove(dir() / "channels.json.tmp");
  // A failed mark is saved whatever the throttle says, so it also brings the name that the blocked
  // save could not write to disk.
  store().mark_failed("f");
  EXPECT_EQ(saved(),
            "{\"seen\":{\"kept\":1000000000,\"new\":1000000000},\"failed\":{\"f\":1000000000}}");
}


// The reader takes an object with its keys in either order or an array with seen first, and a
// missing map counts as empty. A repeated name within a map keeps the last time, but a repeated or
// unknown top-level key makes the whole text unreadable. Times must be whole numbers that fit 64
// unsigned bits, so 18446744073709551615 is read and 18446744073709551616 is refused, as are
// signs, fractions and exponents.
TEST(StoredChannelsTest, ReadForms) {
  struct Case {
    const char* text;
    std::optional<StoredChannels> stored;  // none: unreadable
  };
  const uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {"{\"seen\":{\"a\":1},\"failed\":{\"b\":2}}", StoredChannels{{{"a", 1}}, {{"b", 2}}}},
      {" \n{\"failed\":{\"b\":2},\"seen\":{}}\t", StoredChannels{{}, {{"b", 2}}}},
      {"{}", StoredChannels{}},
      {"{\"seen\":{\"a\":1,\"a\":5}}", StoredChannels{{{"a", 5}}, {}}},  // the later time
      {"{\"seen\":{\"a\":18446744073709551615}}", StoredChannels{{{"a", max}}, {}}},
      {"{\"seen\":{\"a\":1},\"failed\":{\"a\":2}}", StoredChannels{{{"a", 1}}, {{"a", 2}}}},
      {"[{\"a\":1},{\"b\":2}]", StoredChannels{{{"a", 1}}, {{"b", 2}}}},
      {"[{\"a\":1}]", StoredChannels{{{"a", 1}}, {}}},
      {"[]", StoredChannels{}},
      {"{\"seen\":{},\"seen\":{}}", std::nullopt},
      {"{\"seen\":{},\"other\":{}}", std::nullopt},
      {"{\"seen\":null}", std::nullopt},
      {"{\"seen\":[]}", std::nullopt},
      {"{\"seen\":{\"a\":-1}}", std::nullopt},
      {"{\"seen\":{\"a\":1.5}}", std::nullopt},
      {"{\"seen\":{\"a\":1e3}}", std::nullopt},
      {"{\"seen\":{\"a\":18446744073709551616}}", std::nullopt},
      {"{\"seen\":{\"a\":\"1\"}}", std::nullopt},
      {"[{},{},{}]", std::nullopt},
      {"{\"seen\":{}} x", std::nullopt},
      {"\"seen\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<StoredChannels> r = read_stored_channels(c.text);
    if (c.stored) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().joined();
      EXPECT_EQ(*r, *c.stored) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
}

TEST(StoredChannelsTest, WrittenFormEscapesOnlyWhatJsonNeeds) {
  // The quotes, the backslash and the newline must be escaped; the slash and the Cyrillic letters
  // go out as they are. The largest time has to keep all its digits, which a detour through a
  // double would lose.
  StoredChannels s{{{"Кипр \"1\"\\/\n", 7}}, {{"b", UINT64_MAX}}};
  EXPECT_EQ(*write_stored_channels(s),
            "{\"seen\":{\"Кипр \\\"1\\\"\\\\/\\n\":7},\"failed\":{\"b\":18446744073709551615}}");
  EXPECT_EQ(*read_stored_channels(*write_stored_channels(s)), s);
}

TEST_F(ChannelStoreTest, LoadPrunesByWindowAndWritesNothingBack) {
  now_ = 10'000'000'000;
  // The expected text below gives the windows: 10000000000 - 9395200000 is 604,800,000 ms for
  // seen, and 10000000000 - 9996400000 is 3,600,000 ms for failed. Entries exactly that old stay,
  // those one millisecond older are dropped, and a time in the future is kept.
  std::string text = "{\"seen\":{\"s-edge\":" + std::to_string(now_ - SEEN_WINDOW_MS) +
                     ",\"s-old\":" + std::to_string(now_ - SEEN_WINDOW_MS - 1) +
                     ",\"s-future\":" + std::to_string(now_ + 5) + "},\"failed\":{\"f-edge\":" +
                     std::to_string(now_ - FAILED_WINDOW_MS) + ",\"f-old\":" +
                     std::to_string(now_ - FAILED_WINDOW_MS - 1) + "}}";
  write(text);
  EXPECT_EQ(sorted(store().seen_channels()), (std::vector<std::string>{"s-edge", "s-future"}));
  EXPECT_EQ(store().failed_channels(), std::vector<std::string>{"f-edge"});
  // Pruning on load happens in memory only; the old entries leave the file with the next save.
  EXPECT_EQ(saved(), text);
  store().mark_failed("x");
  EXPECT_EQ(saved(), "{\"seen\":{\"s-edge\":9395200000,\"s-future\":10000000005},"
                     "\"failed\":{\"f-edge\":9996400000,\"x\":10000000000}}");
}

TEST_F(ChannelStoreTest, AnUnreadableFileIsAnEmptyStoreAndTheNextSaveReplacesIt) {
  // Each text has one defect: an unknown key, a negative time, a fraction, a missing closing
  // brace, and bytes that are not UTF-8.
  for (const char* text : {"{\"seen\":{},\"extra\":{}}", "{\"seen\":{\"a\":-5}}",
                           "{\"failed\":{\"a\":0.5}}", "{\"seen\":{\"a\":1}", "\xFF\xFE"}) {
    // The file is read once per store, so each text needs a new one.
    store_.reset();
    write(text);
    EXPECT_TRUE(store().seen_channels().empty()) << text;
    EXPECT_TRUE(store().failed_channels().empty()) << text;
    store().mark_seen("n");
    EXPECT_EQ(saved(), "{\"seen\":{\"n\":1000000000},\"failed\":{}}") << text;
  }
}

TEST_F(ChannelStoreTest, LoadsOnceAndOverwritesOutsideChanges) {
  write("{\"seen\":{\"a\":1000000000}}");
  EXPECT_EQ(store().seen_channels(), std::vector<std::string>{"a"});
  // After the first load memory is what counts: b is never seen, and the next save wipes it from
  // the file.
  write("{\"seen\":{\"b\":1000000000}}");
  EXPECT_EQ(store().seen_channels(), std::vector<std::string>{"a"});
  store().mark_failed("c");
  EXPECT_EQ(saved(), "{\"seen\":{\"a\":1000000000},\"failed\":{\"c\":1000000000}}");
}

// Loading does not settle a name found in both maps; the next mark does, by removing it from the
// other one.
TEST_F(ChannelStoreTest, ANameInBothMapsLeavesTheOtherWhenMarked) {
  write("{\"seen\":{\"a\":1000000000},\"failed\":{\"a\":1000000000}}");
  EXPECT_EQ(store().seen_channels(), std::vector<std::string>{"a"});
  EXPECT_EQ(store().failed_channels(), std::vector<std::string>{"a"});
  now_ += 5;
  store().mark_seen("a");  // already seen, but no seen save yet in this run: saved
  EXPECT_TRUE(store().failed_channels().empty());
  EXPECT_EQ(saved(), "{\"seen\":{\"a\":1000000005},\"failed\":{}}");
}

TEST_F(ChannelStoreTest, BeforeNineteenSeventyEveryEntryCounts) {
  // Zero is what wall_clock_ms gives for a clock before 1970. Subtracting a window from it would
  // wrap around in unsigned arithmetic and make every entry look too old.
  now_ = 0;
  write("{\"seen\":{\"a\":0,\"b\":99999999999},\"failed\":{\"c\":0}}");
  EXPECT_EQ(sorted(store().seen_channels()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store().failed_channels(), std::vector<std::string>{"c"});
}

// Four threads mark 50 distinct names each, half seen and half failed, which makes 200 entries.
// Each mark either fails a channel or brings a new name, so each one saves, and the file left by
// the last save must hold all 200 as well.
TEST_F(ChannelStoreTest, ConcurrentMarksLoseNothing) {
  (void)store();  // created once, before the threads share it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 2) store().mark_failed(name); else store().mark_seen(name);
        (void)store().seen_channels();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store().seen_channels().size() + store().failed_channels().size(), 200u);
  Result<StoredChannels> file = read_stored_channels(saved());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->seen.size() + file->failed.size(), 200u);
}

}  // namespace
}  // namespace mirvel::service
