// The Linux pipe's own rules: its socket's folder, peers by their uid, clients by their pid. The
// behaviours of every system's pipe are in pipe_server_test.cpp and pipe_contract_test.cpp.

#include "platform/pipes.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/os_error.h"
#include "platform/env.h"
#include "platform/pipes_linux.h"
#include "platform/testing/pipe_dial.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRule = "D:(A;;GA;;;SY)(A;;GRGW;;;IU)";

TEST(PipeSecurityTest, PeersNeedReadAndWrite) {
  auto full = *parse_pipe_security(kRule);
  auto read_only = *parse_pipe_security("D:(A;;GA;;;SY)(A;;GR;;;IU)");
  struct Case {
    PipeAccessRule rule;
    uint32_t peer, own;
    bool allowed;
  } cases[] = {
      {full, 0, 0, true},         // the service's own user
      {full, 1000, 0, true},      // a person's account
      {full, 60000, 0, true},
      {full, 999, 0, false},      // a system account
      {full, 60001, 0, false},
      {full, 65534, 0, false},    // nobody
      {full, 61184, 0, false},    // a systemd dynamic user
      {full, 500, 500, true},     // a service running under a system account of its own
      {read_only, 1000, 0, false},
      {read_only, 0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipe_access_allows(c.rule, linux_backend::pipe_peer_account(c.peer, c.own)), c.allowed) << c.peer << " " << c.own;
  }
}

class PipeServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mirvel-pipe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Children under other uids must reach the socket.
    ::chmod(root_.c_str(), 0755);
    path_ = root_ / "run" / "MirvelService";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  PipeServerOptions options(std::chrono::milliseconds line = 10s) {
    PipeServerOptions o;
    o.path = path_;
    o.security = kRule;
    o.line_time_limit = line;
    o.reply_time_limit = 300ms;
    return o;
  }

  Result<std::unique_ptr<PipeServer>> create(PipeServerOptions o) { return env_->pipes().create_server(std::move(o)); }

  PipeCall dial() {
    auto d = testing::dial_when_free(env_->pipes(), path_);
    EXPECT_EQ(d.outcome, PipeDialOutcome::connected) << d.error;
    return std::move(d.call);
  }

  fs::path root_, path_;
  ScratchRoot scratch_;
  std::unique_ptr<Env> env_ = make_system_env(scratch_.environment());
};

TEST_F(PipeServerTest, CreatesTheSocketInAFolderOnlyItsUserWrites) {
  // A loose umask must not leave the new folder open to others, which would then be refused.
  for (mode_t mask : {022, 002, 000}) {
    SCOPED_TRACE(mask);
    fs::remove_all(path_.parent_path());
    const mode_t old_mask = ::umask(mask);
    auto server = create(options());
    ::umask(old_mask);
    ASSERT_TRUE(server.ok()) << server.error().joined();
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(PipeServerTest, RefusesAFolderOthersCanWrite) {
  fs::create_directories(path_.parent_path());
  ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0777), 0);
  auto server = create(options());
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().joined(), "не удалось создать канал " + path_.string());
}

TEST_F(PipeServerTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(path_.parent_path());
  ASSERT_EQ(::chown(path_.parent_path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(create(options()).ok());
}

// Starts `body` in a child process with the credentials of `uid`; the child's exit code is its
// result. Path look-ups stay privileged (saved uid and fsuid 0), so the test's folders need not
// be open to that user; the peer credentials are the effective uid's.
pid_t start_child_as(uid_t uid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, 0) != 0 || ::setresuid(uid, uid, 0) != 0) ::_exit(90);
    ::setfsuid(0);
    ::_exit(body());
  }
  return pid;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(PipeServerTest, PeersAreCheckedByTheirCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  auto server = create(options());
  ASSERT_TRUE(server.ok());
  for (uid_t uid : {65534u, 1000u}) {
    const bool allowed = uid == 1000;
    // The child connects and waits for the reply, or for the close.
    pid_t child = start_child_as(uid, [&] {
      auto d = testing::dial_when_free(env_->pipes(), path_);
      if (d.outcome != PipeDialOutcome::connected) return 10;
      auto line = d.call.read_line(5s);
      if (!line.ok()) return 11;
      return *line == "hi\n" ? 0 : *line == "" ? 20 : 12;
    });
    auto conn = (*server)->accept();
    if (allowed) {
      ASSERT_TRUE(conn.ok()) << conn.error().joined();
      ASSERT_TRUE(conn->write_all("hi\n").ok());
      conn->disconnect();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().joined(), "доступ к каналу запрещён пользователю 65534");
    }
    EXPECT_EQ(exit_code_of(child), allowed ? 0 : 20) << uid;
  }
}

TEST_F(PipeServerTest, AClientIsNotKnownOnceItRunsAnotherProgramOrEnds) {
  auto server = create(options());
  ASSERT_TRUE(server.ok());
  // A client that connects and then runs another program is not the program it was.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server takes its next client only once accept() runs again; until then it is busy.
    auto d = testing::dial_when_free(env_->pipes(), path_);
    char c = 0;
    ::read(ready[0], &c, 1);  // until the server has accepted
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  auto conn = (*server)->accept();
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ(::write(ready[1], "g", 1), 1);
  // Until the client has replaced its program.
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical("/bin/sleep");
  }));
  auto exe = conn->client_executable();
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().joined(), "не удалось узнать программу клиента: клиент сменил программу");

  // Once it has ended, it is not known at all.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(conn->client_executable().ok());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace mirvel::platform
