#include "platform/pipe_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>

#include "scripted_pipe_server.h"

namespace mirvel::platform {
namespace {

using testing::ScriptedPipeServer;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kTimeout = 30s;

class PipeClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mpc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "MirvelService";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(PipeClientTest, ReadsOneReplyLine) {
  const std::string long_line(100000, 'x');
  // The reply is kept as a plain string: GCC 12 reads an optional inside a braced array as
  // maybe-uninitialized.
  const struct {
    std::string name;
    bool replies;
    std::string reply;
    std::string line;
  } cases[] = {
      {"one line, the rest dropped", true, "{\"state\":\"disconnected\"}\r\n{\"more\":1}\n", "{\"state\":\"disconnected\"}\r\n"},
      {"no line feed before the end", true, "{}", "{}"},
      {"a line longer than one read", true, long_line + "\nz", long_line + "\n"},
      {"closed without a reply", false, "", ""},
      {"bytes are not checked", true, "\xFF\xFE\n", "\xFF\xFE\n"},
  };
  for (const auto& c : cases) {
    ScriptedPipeServer::Step step;
    if (c.replies) step.reply = c.reply;
    ScriptedPipeServer server(path_, {step});
    ASSERT_TRUE(server.listening());
    Result<std::string> line = pipe_exchange(path_, "{\"cmd\":\"status\"}", kTimeout);
    ASSERT_TRUE(line.ok()) << c.name << ": " << line.error().joined();
    EXPECT_EQ(*line, c.line) << c.name;
    server.finish();
    EXPECT_EQ(server.requests(), std::vector<std::string>{"{\"cmd\":\"status\"}\n"}) << c.name;
  }
}

TEST_F(PipeClientTest, UnreachableServers) {
  // Absent.
  EXPECT_FALSE(pipe_exchange(path_, "{}", kTimeout).ok());
  // A path that does not fit a socket address is refused, never cut short.
  EXPECT_FALSE(pipe_exchange(dir_ / std::string(120, 'p'), "{}", kTimeout).ok());
  // Busy: the one pending slot is taken; the client must not wait for it.
  testing::BusyPipeServer busy(path_);
  ASSERT_TRUE(busy.ready());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipe_exchange(path_, "{}", kTimeout).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PipeClientTest, ServerClosingUnreadDoesNotRaiseSigpipe) {
  ScriptedPipeServer server(path_, {{std::nullopt, false}});
  ASSERT_TRUE(server.listening());
  // Larger than the socket buffers, so the write is still going when the server closes.
  Result<std::string> line = pipe_exchange(path_, std::string(4 << 20, 'r'), kTimeout);
  EXPECT_FALSE(line.ok());
}

TEST_F(PipeClientTest, AServerThatNeverAnswersOrNeverReadsEndsAtTheTimeOut) {
  // Takes the connection and then does nothing until the test lets go.
  int listener = testing::listen_unix(path_, 4);
  ASSERT_GE(listener, 0);
  std::atomic<bool> let_go = false;
  std::thread server([&] {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    for (int i = 0; i < 2000 && !let_go; ++i) std::this_thread::sleep_for(5ms);
    if (c >= 0) ::close(c);
  });
  // The request is written, the reply never comes: what came so far, nothing.
  auto start = std::chrono::steady_clock::now();
  Result<std::string> silent = pipe_exchange(path_, "{\"cmd\":\"status\"}", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(silent.ok()) << silent.error().joined();
  EXPECT_EQ(*silent, "");
  let_go = true;
  server.join();

  // A request larger than the socket buffers to a server that never reads: the write fails.
  let_go = false;
  std::thread deaf([&] {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    for (int i = 0; i < 2000 && !let_go; ++i) std::this_thread::sleep_for(5ms);
    if (c >= 0) ::close(c);
  });
  start = std::chrono::steady_clock::now();
  Result<std::string> unread = pipe_exchange(path_, std::string(2 << 20, 'r'), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().outermost(), "cannot write the request");
  let_go = true;
  deaf.join();
  ::close(listener);
}

TEST_F(PipeClientTest, ServerOfAnotherUserIsRefusedBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  testing::OtherUserPipeServer server(path_, 65534);
  ASSERT_TRUE(server.started());
  Result<std::string> line = pipe_exchange(path_, "{\"cmd\":\"connect\",\"nodes\":[]}", kTimeout);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().outermost(), "the socket's server runs as user 65534");
  EXPECT_EQ(server.received(), 0);
}

}  // namespace
}  // namespace mirvel::platform
