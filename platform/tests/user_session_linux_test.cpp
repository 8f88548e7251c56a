// The Linux user session over the logind records of a scratch root: who is at the machine, and a
// program started as them.

#include "platform/user_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/runs_as_root.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/read_file.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

// Writes logind seat and session records under a scratch root and checks what the user session
// makes of them. The seat's record names the session at the machine, that session's record leads
// to a token, and the token is then needed for the environment block and for starting a program.
// The session object is built before a test writes its records, so the answers have to come from
// the files as they stand at the call.
class UserSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root_.root() / "run/systemd/seats");
    fs::create_directories(root_.root() / "run/systemd/sessions");
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  void seat(const std::string& text) { write(root_.root() / "run/systemd/seats/seat0", text); }
  void session(const std::string& id, const std::string& text) { write(root_.root() / "run/systemd/sessions" / id, text); }

  ScratchRoot root_;
  // Declared between its neighbours on purpose: it is built from root_, and users_ refers into it.
  // Destruction runs the other way, so the environment goes before the scratch root.
  std::unique_ptr<Env> env_ = make_system_env(root_.environment());
  UserSession& users_ = env_->user_session();
};

TEST_F(UserSessionTest, TheConsoleSessionIsTheSeatsActiveOneWhenItIsASafeId) {
  // ACTIVE has to match as a whole key: a record with only ACTIVE_UID=1000 names no session. The
  // id becomes a file name under sessions, so one that climbs out, such as ../../etc, counts as
  // none.
  const struct {
    const char* seat;  // nullptr: no record
    std::optional<std::string> session;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"ACTIVE_UID=1000\n", std::nullopt},
      {"ACTIVE=c7\n", "c7"},
      {"NAME=seat0\nACTIVE=session-2_a\nACTIVE_UID=1000\n", "session-2_a"},
      {"ACTIVE=../../etc\n", std::nullopt},
      {"ACTIVE=\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the previous case's record, or the nullptr case would not really run without one.
    fs::remove(root_.root() / "run/systemd/seats/seat0");
    if (c.seat) seat(c.seat);
    EXPECT_EQ(users_.active_console_session(), c.session) << (c.seat ? c.seat : "<none>");
  }
}

TEST_F(UserSessionTest, ATokenNeedsASessionRecordWithTheUidOfAKnownUser) {
  session("c1", "USER=x\n");
  // Fits an unsigned 32-bit uid (the largest is 4294967295), so the number itself parses and the
  // refusal rests on no user having it.
  session("c2", "UID=4000000000\n");
  session("c3", "UID=12ab\n");
  session("c4", "UID=0\n");
  for (const char* bad : {"missing", "c1", "c2", "c3", "../c4"}) EXPECT_FALSE(users_.query_user_token(bad).ok()) << bad;
  auto root = users_.query_user_token("c4");
  ASSERT_TRUE(root.ok()) << root.error().joined();
  EXPECT_EQ(root->user, "root");
  EXPECT_NE(root->id, 0u);
}

TEST_F(UserSessionTest, TheUsersEnvironmentIsTheirsWithTheRelocatedRootCarriedOver) {
  session("c2", "UID=65534\nTYPE=x11\nDISPLAY=:5\n");
  auto token = users_.query_user_token("c2");
  ASSERT_TRUE(token.ok()) << token.error().joined();
  std::vector<std::string> env = users_.create_environment_block(*token);
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  // Compared with the token's own name, since systems differ in what they call uid 65534.
  EXPECT_TRUE(has("USER=" + token->user));
  EXPECT_TRUE(has("XDG_RUNTIME_DIR=/run/user/65534"));
  EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus"));
  EXPECT_TRUE(has("DISPLAY=:5"));
  EXPECT_TRUE(has("MIRVEL_ROOT=" + root_.root().string()));
}

TEST_F(UserSessionTest, ATokenItDidNotGiveStartsNothing) {
  // A real user's name is not enough; the id has to be one this session object handed out.
  UserToken made_up{42, "root"};
  EXPECT_TRUE(users_.create_environment_block(made_up).empty());
  EXPECT_FALSE(users_.create_process_as_user(made_up, "/bin/true", "/", std::nullopt).ok());
  // Nor one of another session object.
  session("c4", "UID=0\n");
  // Reads the same scratch root and so the same c4 record: the token is genuine, and only the
  // object that gave it differs.
  std::unique_ptr<Env> other = make_system_env(root_.environment());
  auto theirs = other->user_session().query_user_token("c4");
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(users_.create_process_as_user(*theirs, "/bin/true", "/", std::nullopt).ok());
}

TEST_F(UserSessionTest, TheProgramRunsAsTheUserInTheFolderGiven) {
  if (!testing::runs_as_root()) GTEST_SKIP() << "switching users needs root";
  fs::path record = root_.dir() / "record";
  fs::path dir = root_.dir() / "install";
  fs::create_directories(record);
  fs::create_directories(dir);
  // The folder belongs to root, and the script creates its output there as uid 65534.
  fs::permissions(record, fs::perms::all);
  // The other user must reach the program and its folder.
  for (const fs::path& p : {root_.dir(), dir}) fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  fs::path program = dir / "program";
  // The script writes out.tmp and then renames it within the same folder, so once "out" exists its
  // line is complete. The line holds uid, working folder, home and root, in that order.
  write(program, "#!/bin/sh\necho \"$(id -u) $(pwd) $HOME $MIRVEL_ROOT\" > " + (record / "out.tmp").string() +
                     " && mv " + (record / "out.tmp").string() + " " + (record / "out").string() + "\n");
  // A script needs read permission as well as execute, because the shell opens it as the other
  // user.
  fs::permissions(program, fs::perms(0755));
  session("c2", "UID=65534\nUSER=nobody\nTYPE=x11\nDISPLAY=:5\n");
  auto token = users_.query_user_token("c2");
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(users_.create_process_as_user(*token, program, dir, users_.create_environment_block(*token)).ok());
  testing::eventually([&] { return fs::exists(record / "out"); });
  const std::string out = testing::read_file(record / "out", "");
  // Six characters take in the space after the uid, so a longer number with the same first digits
  // would not pass.
  EXPECT_EQ(out.substr(0, 6), "65534 ") << out;
  EXPECT_NE(out.find(" " + dir.string() + " "), std::string::npos) << out;
  // The newline ties the match to the last field, which is MIRVEL_ROOT.
  EXPECT_NE(out.find(root_.root().string() + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace mirvel::platform
