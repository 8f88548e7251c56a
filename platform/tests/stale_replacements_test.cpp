/*
 * Checks the pass that deletes temporary files left beside a target by writers that never
 * finished. Files get ages relative to a fake clock, clean() runs the pass over three targets, and
 * its count is compared with what is still on disk. A leftover goes when its name is a target's
 * plus .tmp. and sixteen lower-case hex digits, and it is more than a minute old. Injected faults
 * show that one failure does not stop the rest.
 */
#include "platform/stale_replacements.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/testing/file_links.h"
#include "platform/testing/file_times.h"
#include "platform/env.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/faulty_files.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHex = "0123456789abcdef";

class StaleReplacementsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Starts at the real time because begin_replacement leaves a file stamped by the system, which
    // has to look seconds old to this clock.
    clock_.set_system_now(std::chrono::system_clock::now());
    fs::create_directories(dir_);
  }
  // A file last changed `age` before the clock's now (after it, for a negative age).
  fs::path make(const std::string& name, std::chrono::seconds age) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "left by a writer";
    // Comes after the stream has closed, since a later write would set the time back to the
    // present.
    touch(p, age);
    return p;
  }
  void touch(const fs::path& p, std::chrono::seconds age) {
    ASSERT_TRUE(testing::set_last_write_time(p, clock_.system_now() - age)) << p;
  }
  std::size_t clean() {
    // The order matters to the fault test, where the first listing is the one for channels.json.
    // The last target's folder does not exist and must simply add nothing to the count.
    const fs::path targets[] = {dir_ / "channels.json", dir_ / "tunnel.json", scratch_ / "missing" / "device.json"};
    return remove_stale_replacements(files_, clock_, targets);
  }

  // Members are built in this order: files_ needs system_ and plan_, and dir_ needs scratch_.
  ScratchRoot root_;
  std::unique_ptr<Env> system_ = make_system_env(root_.environment());
  testing::FaultPlan plan_;
  testing::FaultyFiles files_{system_->files(), plan_};
  testing::FakeClock clock_;
  const fs::path scratch_ = root_.dir();
  const fs::path dir_ = scratch_ / "data";
};

TEST_F(StaleReplacementsTest, OnlyOwnTemporaryFilesOlderThanAMinuteGo) {
  const std::string own = std::string("channels.json.tmp.") + kHex;
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {own, 2min, true},
      {"tunnel.json.tmp.fedcba9876543210", 1h, true},
      {"channels.json.tmp.00000000000000ff", 61s, true},
      {"channels.json.tmp.0000000000000001", 60s, false},  // a writer may still be at it
      {"channels.json.tmp.0000000000000002", 5s, false},
      {"channels.json.tmp.0000000000000003", -1h, false},  // the clock was set back
      {"channels.json.tmp.0123", 2min, false},
      {"channels.json.tmp.0123456789ABCDEE", 2min, false},  // another name where case is ignored
      {"channels.json.tmp.0123456789abcdef0", 2min, false},
      {"channels.json.tmp", 2min, false},
      {"channels.json", 2min, false},
      {"other.json.tmp.0123456789abcdef", 2min, false},
      {"xchannels.json.tmp.0123456789abcdef", 2min, false},
  };
  for (const auto& c : cases) make(c.name, c.age);
  // A link or a folder under a leftover's name is nobody's temporary file.
  const fs::path outside = make("outside", 2min);
  const fs::path link = dir_ / "tunnel.json.tmp.0000000000000004";
  const bool linked = testing::make_file_link(outside, link);  // wine makes none
  if (linked) touch(link, 2min);
  fs::create_directory(dir_ / "tunnel.json.tmp.0000000000000005");
  touch(dir_ / "tunnel.json.tmp.0000000000000005", 2min);

  EXPECT_EQ(clean(), 3u);
  // The link and the folder are still there, so an empty list means the listing itself leaves them
  // out.
  auto listed = files_.replacement_leftovers(dir_ / "tunnel.json");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty()) << listed->front().path;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(testing::is_link(link), linked);
  EXPECT_TRUE(fs::is_directory(dir_ / "tunnel.json.tmp.0000000000000005"));

  // Time passes: what was young is now stale; nothing else changes.
  clock_.advance(2h);
  // The files aged 60s, 5s and -1h are now 2h 1min, 2h 5s and 1h old, so these three go. The badly
  // named ones stay at any age.
  EXPECT_EQ(clean(), 3u);
  EXPECT_EQ(clean(), 0u);
}

TEST_F(StaleReplacementsTest, AWriterAtWorkKeepsItsFileAndFinishes) {
  auto writing = files_.begin_replacement(dir_ / "channels.json", FileAccess::owner_only);
  ASSERT_TRUE(writing.ok());
  ASSERT_TRUE(writing->write("[]").ok());
  auto leftovers = files_.replacement_leftovers(dir_ / "channels.json");
  ASSERT_TRUE(leftovers.ok());
  // The unfinished file is listed like any leftover, so its name does not protect it from the
  // pass.
  ASSERT_EQ(leftovers->size(), 1u);
  EXPECT_EQ(clean(), 0u);
  ASSERT_TRUE(writing->commit().ok());
  std::ifstream in(dir_ / "channels.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

TEST_F(StaleReplacementsTest, AFolderOrFileThatFailsIsPassedOver) {
  const fs::path a = make(std::string("channels.json.tmp.") + kHex, 2min);
  const fs::path b = make("tunnel.json.tmp.fedcba9876543210", 2min);
  // Fails the listing for channels.json only: its leftover stays, while the one for tunnel.json is
  // still removed and counted.
  int rule = plan_.fail_nth(testing::kFilesFacility, "replacement_leftovers", 1, {.status = EACCES});
  EXPECT_EQ(clean(), 1u);
  plan_.remove(rule);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  // Only the first leftover remains. A failed removal is not counted, and the next pass tries the
  // file again.
  rule = plan_.fail_nth(testing::kFilesFacility, "remove_file", 1, {.status = EBUSY});
  EXPECT_EQ(clean(), 0u);
  plan_.remove(rule);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(clean(), 1u);
  EXPECT_FALSE(fs::exists(a));
}

}  // namespace
}  // namespace mirvel::platform
