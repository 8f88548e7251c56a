// The pipe's fault wrapper in front of the in-memory pipe: each named call fails with the
// planned error for the planned path, once, and every other call goes through.

#include "platform/testing/faulty_pipes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/os_error.h"
#include "platform/testing/memory_pipes.h"
#include "platform/testing/scripted_pipe_server.h"

namespace mirvel::platform::testing {
namespace {

using namespace std::chrono_literals;

class FaultyPipesTest : public ::testing::Test {
protected:
  const std::filesystem::path path_ = "/run/mirvel/MirvelService";
  MemoryPipes memory_;
  FaultPlan plan_;
  // Last, because it is built from the pipe and the plan above.
  FaultyPipes pipes_{memory_, plan_};
};

// One client's round through every call, each step's failure answered as a Status.
TEST_F(FaultyPipesTest, EachCallFailsOnceWithThePlannedError) {
  // Carries both ends of one connection from step to step: dial fills call, accept fills conn, and
  // the later steps talk over them.
  struct Round {
    std::unique_ptr<PipeServer> server;
    PipeCall call;
    PipeConnection conn;
  };
  // The rows are also the order of a working round. All of it runs on one thread, so each step
  // that waits for the other side comes after the one that feeds it: dial before accept, send
  // before read, write_all before read_line.
  const struct {
    const char* operation;
    std::function<Status(FaultyPipes&, Round&, const std::filesystem::path&)> run;
  } cases[] = {
      {"dial",
       [](FaultyPipes& p, Round& r, const std::filesystem::path& path) -> Status {
         PipeDial d = p.dial(path);
         // A dial reports an outcome and not a Result, so anything but connected is turned into an
         // error here.
         if (d.outcome != PipeDialOutcome::connected) return Error(d.error);
         r.call = std::move(d.call);
         return ok_status();
       }},
      {"accept",
       [](FaultyPipes&, Round& r, const std::filesystem::path&) -> Status {
         auto c = r.server->accept();
         if (!c) return std::move(c).error();
         r.conn = std::move(c).value();
         return ok_status();
       }},
      {"send", [](FaultyPipes&, Round& r, const std::filesystem::path&) { return r.call.send("hi\n"); }},
      {"read",
       [](FaultyPipes&, Round& r, const std::filesystem::path&) -> Status {
         char buf[8];
         auto n = r.conn.read(buf, sizeof buf);
         if (!n) return std::move(n).error();
         return ok_status();
       }},
      {"client_executable",
       [](FaultyPipes&, Round& r, const std::filesystem::path&) -> Status {
         auto exe = r.conn.client_executable();
         if (!exe) return std::move(exe).error();
         return ok_status();
       }},
      {"write_all", [](FaultyPipes&, Round& r, const std::filesystem::path&) { return r.conn.write_all("ok\n"); }},
      {"read_line",
       [](FaultyPipes&, Round& r, const std::filesystem::path&) -> Status {
         auto line = r.call.read_line(1s);
         if (!line) return std::move(line).error();
         return ok_status();
       }},
  };
  for (const auto& failing : cases) {
    plan_.clear();
    // The rule names the server's path for calls on either end, so accept, read and send are
    // matched by it just like dial.
    plan_.fail_nth(kPipesFacility, failing.operation, 1, Fault{EACCES, ""}, path_.string());
    auto server = pipes_.create_server(service_pipe_options(path_));
    ASSERT_TRUE(server.ok()) << failing.operation;
    // Each planned failure gets a new server and empty ends, so nothing carries over from the
    // previous round.
    Round round{std::move(server).value(), {}, {}};
    for (const auto& step : cases) {
      Status s = step.run(pipes_, round, path_);
      // Compares pointers, not text. That works because both loops walk the same array, so equal
      // pointers mean the same row.
      if (step.operation == failing.operation) {
        ASSERT_FALSE(s.ok()) << failing.operation;
        EXPECT_EQ(s.error().joined(), os_error_text(EACCES)) << failing.operation;
        // Once only: the same call goes through now.
        s = step.run(pipes_, round, path_);
      }
      // For the failing row this judges the repeated call, which also fills the end that later
      // steps need. A refused read must not have swallowed the client's line, or the repeat would
      // find nothing to read.
      ASSERT_TRUE(s.ok()) << failing.operation << " then " << step.operation << ": " << s.error().joined();
    }
    EXPECT_EQ(plan_.failures(kPipesFacility, failing.operation), 1) << failing.operation;
  }
}

TEST_F(FaultyPipesTest, TheServerAndTheExchangeFailWithTheFaultsMessageForTheirPathOnly) {
  plan_.fail_every(kPipesFacility, "create_server", Fault{0, "канал занят"}, path_.string());
  auto refused = pipes_.create_server(service_pipe_options(path_));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "канал занят");
  const std::filesystem::path other = "/run/mirvel/Other";
  // The rule for path_ still stands here, so success shows that it does not touch another path.
  ASSERT_TRUE(pipes_.create_server(service_pipe_options(other)).ok());

  plan_.clear();
  // Needs the plan cleared first: the scripted server is created through the same wrapper, and the
  // standing create_server rule would refuse it.
  ScriptedPipeServer server(pipes_, path_, {{"{}\n"}});
  plan_.fail_nth(kPipesFacility, "exchange", 1);
  auto failed = pipes_.exchange(path_, "{}", 1s, testing::any_pipe_server);
  ASSERT_FALSE(failed.ok());
  // A fault without status or message becomes the general I/O error.
  EXPECT_EQ(failed.error().joined(), os_error_text(ErrorKind::other));
  auto passed = pipes_.exchange(path_, "{}", 5s, testing::any_pipe_server);
  ASSERT_TRUE(passed.ok()) << passed.error().joined();
  // The second exchange passes, as the rule covered only the first, and brings back the scripted
  // line with its line end.
  EXPECT_EQ(*passed, "{}\n");
}

}  // namespace
}  // namespace mirvel::platform::testing
