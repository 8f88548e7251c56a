// What the in-memory pipe lets a test arrange beyond the shared behaviours of
// pipe_contract_test.cpp: paths that are unreachable or busy, the peer of the next dials, a
// server of another user, and the record of every connection.

#include "platform/testing/memory_pipes.h"

#include <gtest/gtest.h>

#include <optional>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/os_error.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pipe_dial.h"
#include "platform/testing/scripted_pipe_server.h"

namespace mirvel::platform::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kPath = "/run/mirvel/MirvelService";

TEST(MemoryPipesTest, APathCanBeMadeUnreachableOrBusyWhileItsServerListens) {
  MemoryPipes pipes;
  auto server = pipes.create_server(service_pipe_options(kPath));
  ASSERT_TRUE(server.ok());
  const struct {
    const char* name;
    bool unreachable, busy;
    PipeDialOutcome outcome;
    std::string error;
  } cases[] = {
      {"unreachable", true, false, PipeDialOutcome::unreachable, os_error_text(ECONNREFUSED)},
      {"busy", false, true, PipeDialOutcome::busy, os_error_text(ErrorKind::busy)},
      {"both", true, true, PipeDialOutcome::unreachable, os_error_text(ECONNREFUSED)},
  };
  for (const auto& c : cases) {
    pipes.set_unreachable(kPath, c.unreachable);
    pipes.set_busy(kPath, c.busy);
    PipeDial d = pipes.dial(kPath);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_FALSE(d.call.connected()) << c.name;
  }
  pipes.set_unreachable(kPath, false);
  pipes.set_busy(kPath, false);
  EXPECT_EQ(pipes.dial(kPath).outcome, PipeDialOutcome::connected);
  EXPECT_EQ(pipes.connections().size(), 1u) << "only a dial that got in is recorded";
}

TEST(MemoryPipesTest, ThePeerOfTheDialsIsCheckedAndKnownByItsExecutable) {
  MemoryPipes pipes;
  auto server = pipes.create_server(service_pipe_options(kPath));
  ASSERT_TRUE(server.ok());

  MemoryPipePeer nobody;
  nobody.account = {false, false};
  nobody.user = "65534";
  pipes.set_peer(nobody);
  PipeDial refused = pipes.dial(kPath);
  auto conn = (*server)->accept();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().joined(), "доступ к каналу запрещён пользователю 65534");
  EXPECT_EQ(*refused.call.read_line(1s), "");  // closed

  // As on the socket, the instance stays taken from the refusal until the next accept.
  MemoryPipePeer unknown;
  unknown.executable.reset();
  pipes.set_peer(unknown);
  EXPECT_EQ(pipes.dial(kPath).outcome, PipeDialOutcome::busy);
  PipeDial d;
  std::thread client([&] { d = testing::dial_when_free(pipes, kPath); });
  conn = (*server)->accept();
  client.join();
  ASSERT_TRUE(conn.ok()) << conn.error().joined();
  auto exe = conn->client_executable();
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().joined(), "не удалось узнать программу клиента");
  ASSERT_TRUE(d.call.send("hi\n").ok());
  ASSERT_TRUE(conn->write_all("ok\n").ok());
  conn->disconnect();

  auto records = pipes.connections();
  ASSERT_EQ(records.size(), 2u) << "a busy dial is not recorded";
  EXPECT_TRUE(records[0].refused);
  EXPECT_FALSE(records[0].accepted);
  EXPECT_TRUE(records[1].accepted);
  EXPECT_EQ(records[1].sent, "hi\n");
  EXPECT_EQ(records[1].replied, "ok\n");
}

TEST(MemoryPipesTest, AnExchangeShowsItsCheckTheServerSetAndARefusalWritesNothing) {
  MemoryPipes pipes;
  ScriptedPipeServer server(pipes, kPath, {{"{}\n"}});
  const PipeServerFacts squatter{PipeServerFacts::Owner::other, 77, 1};
  pipes.set_server_facts(kPath, squatter);
  std::optional<PipeServerFacts> seen;
  auto r = pipes.exchange(kPath, "{\"cmd\":\"status\"}", 1s, [&](const PipeServerFacts& f) {
    seen = f;
    return Status(Error("not the service"));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "not the service");
  EXPECT_EQ(seen, squatter);
  ASSERT_EQ(pipes.connections().size(), 1u);
  EXPECT_EQ(pipes.connections()[0].sent, "");

  // The server took the abandoned connection and read nothing from it.
  EXPECT_TRUE(server.finish());
  EXPECT_EQ(server.requests(), std::vector<std::string>{""});
}

// Between two clients the one instance stays taken until the serving thread asks for the next,
// as a named pipe's instance after its disconnect: a request that is never tried again must
// wait for that, and `accepting` is what tells it.
TEST(MemoryPipesTest, AServerIsAcceptingOnlyWhileAThreadWaitsForItsNextClient) {
  MemoryPipes pipes;
  auto made = pipes.create_server(service_pipe_options(kPath));
  ASSERT_TRUE(made.ok());
  std::unique_ptr<PipeServer> server = std::move(made).value();
  EXPECT_FALSE(pipes.accepting(kPath));
  EXPECT_FALSE(pipes.accepting("/run/mirvel/Other"));

  std::optional<Result<PipeConnection>> first;
  {
    std::jthread serving([&] { first.emplace(server->accept()); });
    ASSERT_TRUE(eventually([&] { return pipes.accepting(kPath); }));
    PipeDial d = pipes.dial(kPath);
    EXPECT_EQ(d.outcome, PipeDialOutcome::connected);
  }
  ASSERT_TRUE(first && first->ok());
  // The client was served and let go, and nobody asks for the next one yet.
  (*first)->disconnect();
  EXPECT_FALSE(pipes.accepting(kPath));
  EXPECT_EQ(pipes.dial(kPath).outcome, PipeDialOutcome::busy);

  std::optional<Result<PipeConnection>> second;
  {
    std::jthread serving([&] { second.emplace(server->accept()); });
    ASSERT_TRUE(eventually([&] { return pipes.accepting(kPath); }));
    server->interrupt();
  }
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error().kind(), ErrorKind::cancelled);
  EXPECT_FALSE(pipes.accepting(kPath));
}

// A step no client comes for ends the script at finish's bound, which says so, instead of
// holding the test; the server is gone after it.
TEST(ScriptedPipeServerTest, AStepNobodyComesForEndsAtFinishsBound) {
  MemoryPipes pipes;
  ScriptedPipeServer server(pipes, kPath, {{"{\"state\":\"disconnected\"}\n"}, {"{}\n"}});
  ASSERT_TRUE(server.listening());
  auto r = pipes.exchange(kPath, "{\"cmd\":\"status\"}", 30s, any_pipe_server);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_FALSE(server.finish(100ms));
  EXPECT_EQ(server.requests(), std::vector<std::string>{"{\"cmd\":\"status\"}\n"});
  EXPECT_EQ(pipes.dial(kPath).outcome, PipeDialOutcome::unreachable);
}

}  // namespace
}  // namespace mirvel::platform::testing
