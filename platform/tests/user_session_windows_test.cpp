// The Windows user session: the console's session, its user's token, their environment, and a
// program started as them. Wine has one session, lets any caller take its token and runs
// everything as one user, so only the calls' answers are shown here: that a service in session
// 0 starts the program in the person's session as them needs Windows.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

// Asks the real system for the console's session, a token for its user and that user's
// environment, then starts a copied test program with them. Unlike a scratch record, the session
// cannot be chosen here, so the tests need someone at the console and compare with what the system
// itself reports. A token is good only with the session object that gave it, which is why each
// test takes its own from users_.
class WindowsUserSessionTest : public ::testing::Test {
protected:
  ScratchRoot root_;
  std::unique_ptr<Env> env_ = make_system_env(root_.environment());
  UserSession& users_ = env_->user_session();
};

TEST_F(WindowsUserSessionTest, TheConsoleSessionGivesItsUsersToken) {
  auto session = users_.active_console_session();
  ASSERT_TRUE(session.has_value()) << "somebody runs this test at the console";
  EXPECT_EQ(*session, std::to_string(::WTSGetActiveConsoleSessionId()));
  auto token = users_.query_user_token(*session);
  ASSERT_TRUE(token.ok()) << token.error().joined();
  EXPECT_NE(token->id, 0u);
  EXPECT_FALSE(token->user.empty());
  auto again = users_.query_user_token(*session);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->id, token->id) << "each token is a handle of its own";
  EXPECT_EQ(again->user, token->user);

  // An id is plain decimal digits and nothing else: signs, a trailing space and letters are
  // refused although common number parsers would let some of them through. The last one is above
  // 4294967295, the most a 32-bit session id can hold.
  for (const char* bad : {"", "x1", "1 ", "-1", "+1", "99999999999"}) {
    EXPECT_FALSE(users_.query_user_token(bad).ok()) << "'" << bad << "'";
  }
  // Wine gives a token for any session id.
  if (!testing::runs_under_wine()) {
    EXPECT_FALSE(users_.query_user_token("4096").ok()) << "no such session";
  }
}

TEST_F(WindowsUserSessionTest, TheUsersEnvironmentIsTheirsWithTheRelocatedRootCarriedOver) {
  auto token = users_.query_user_token(*users_.active_console_session());
  ASSERT_TRUE(token.ok());
  std::vector<std::string> env = users_.create_environment_block(*token);
  // Counts instead of searching, so a variable that was added twice shows up. The "=" ends the
  // name, which keeps PATHEXT from counting as PATH.
  auto named = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
  };
  EXPECT_EQ(named("USERPROFILE"), 1);
  // The match is case-sensitive and Windows may spell the name either way, so the two counts must
  // add up to one.
  EXPECT_EQ(named("PATH") + named("Path"), 1);
  EXPECT_EQ(named("MIRVEL_ROOT"), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "MIRVEL_ROOT=" + root_.root().string()), env.end());
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("="); }))
      << "the shell's per-drive folders are no variables";
}

TEST_F(WindowsUserSessionTest, ATokenItDidNotGiveStartsNothing) {
  // A program that exists, so a missing file cannot be the reason for the refusals below.
  const fs::path program = fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";
  UserToken made_up{42, "Administrator"};
  EXPECT_TRUE(users_.create_environment_block(made_up).empty());
  EXPECT_FALSE(users_.create_process_as_user(made_up, program, root_.dir(), std::nullopt).ok());
  // A second session object over the same root; its token is real, but users_ did not give it.
  std::unique_ptr<Env> other = make_system_env(root_.environment());
  auto theirs = other->user_session().query_user_token(*other->user_session().active_console_session());
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(users_.create_process_as_user(*theirs, program, root_.dir(), std::nullopt).ok());
}

TEST_F(WindowsUserSessionTest, TheProgramRunsInTheFolderGivenWithTheEnvironmentGiven) {
  const fs::path dir = root_.dir() / "install";
  fs::create_directories(dir);
  // The name matters: the test child records its arguments, folder and root only when its file
  // name starts with "recorder", and otherwise expects a command.
  const fs::path program = dir / "recorder.exe";
  fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe", program);
  const fs::path record = root_.dir() / "record.txt";
  auto token = users_.query_user_token(*users_.active_console_session());
  ASSERT_TRUE(token.ok());
  std::vector<std::string> env = users_.create_environment_block(*token);
  // Added after the block is made, so the child finding it also shows that the given environment
  // is the one it gets. Without it the child would exit with 4 and write nothing.
  env.push_back("MIRVEL_TEST_RECORD=" + record.string());
  Status started = users_.create_process_as_user(*token, program, dir, env);
  ASSERT_TRUE(started.ok()) << started.error().joined();
  // The child makes ".done" only after the record is written and closed, so waiting for it avoids
  // reading half a record.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record.native() + L".done"); }));
  // Arguments come first, each followed by "|", so an empty first line means none were passed.
  EXPECT_EQ(testing::read_file(record), "\n" + dir.string() + "\n" + root_.root().string() + "\n")
      << "no arguments, the folder given, the root carried over";

  // Same token, folder and environment as the start that worked; only the program's path differs,
  // so the error's kind must come from that.
  auto missing = users_.create_process_as_user(*token, dir / "missing.exe", dir, env);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace mirvel::platform
