#include "platform/stale_replacements.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "platform/testing/faulty_files.h"
#include "platform/testing/test_env.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHex = "0123456789abcdef";

class StaleReplacementsTest : public ::testing::Test {
protected:
  void SetUp() override {
    clock_.set_system_now(std::chrono::system_clock::now());
    fs::create_directories(dir_);
  }
  // A file last changed `age` before the clock's now (after it, for a negative age).
  fs::path make(const std::string& name, std::chrono::seconds age) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "left by a writer";
    touch(p, age);
    return p;
  }
  void touch(const fs::path& p, std::chrono::seconds age) {
    auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((clock_.system_now() - age).time_since_epoch());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(at.count() % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  std::size_t clean() {
    const fs::path targets[] = {dir_ / "channels.json", dir_ / "tunnel.json", scratch_ / "missing" / "device.json"};
    return remove_stale_replacements(env_.files(), env_.clock(), targets);
  }

  testing::TestEnv env_;
  testing::FakeClock& clock_ = env_.fake_clock();
  const fs::path scratch_ = env_.scratch().dir();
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
      {"channels.json.tmp.0123456789ABCDEF", 2min, false},
      {"channels.json.tmp.0123456789abcdef0", 2min, false},
      {"channels.json.tmp", 2min, false},
      {"channels.json", 2min, false},
      {"other.json.tmp.0123456789abcdef", 2min, false},
      {"xchannels.json.tmp.0123456789abcdef", 2min, false},
  };
  for (const auto& c : cases) make(c.name, c.age);
  // A link or a folder under a leftover's name is nobody's temporary file.
  const fs::path outside = make("outside", 2min);
  fs::create_symlink(outside, dir_ / "tunnel.json.tmp.0000000000000004");
  touch(dir_ / "tunnel.json.tmp.0000000000000004", 2min);
  fs::create_directory(dir_ / "tunnel.json.tmp.0000000000000005");
  touch(dir_ / "tunnel.json.tmp.0000000000000005", 2min);

  EXPECT_EQ(clean(), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(dir_ / "tunnel.json.tmp.0000000000000004"));
  EXPECT_TRUE(fs::is_directory(dir_ / "tunnel.json.tmp.0000000000000005"));

  // Time passes: what was young is now stale; nothing else changes.
  clock_.advance(2h);
  EXPECT_EQ(clean(), 3u);
  EXPECT_EQ(clean(), 0u);
}

TEST_F(StaleReplacementsTest, AWriterAtWorkKeepsItsFileAndFinishes) {
  auto writing = env_.files().begin_replacement(dir_ / "channels.json", FileAccess::owner_only);
  ASSERT_TRUE(writing.ok());
  ASSERT_TRUE(writing->write("[]").ok());
  auto leftovers = env_.files().replacement_leftovers(dir_ / "channels.json");
  ASSERT_TRUE(leftovers.ok());
  ASSERT_EQ(leftovers->size(), 1u);
  EXPECT_EQ(clean(), 0u);
  ASSERT_TRUE(writing->commit().ok());
  std::ifstream in(dir_ / "channels.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

TEST_F(StaleReplacementsTest, AFolderOrFileThatFailsIsPassedOver) {
  const fs::path a = make(std::string("channels.json.tmp.") + kHex, 2min);
  const fs::path b = make("tunnel.json.tmp.fedcba9876543210", 2min);
  int rule = env_.plan().fail_nth(testing::kFilesFacility, "replacement_leftovers", 1, {.status = EACCES});
  EXPECT_EQ(clean(), 1u);
  env_.plan().remove(rule);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  rule = env_.plan().fail_nth(testing::kFilesFacility, "remove_file", 1, {.status = EBUSY});
  EXPECT_EQ(clean(), 0u);
  env_.plan().remove(rule);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(clean(), 1u);
  EXPECT_FALSE(fs::exists(a));
}

}  // namespace
}  // namespace mirvel::platform
