// The behaviours the programs rely on from the pipe, run against the in-memory pipe and the
// system's backend (Linux or Windows) alike: what passes on the fake must hold on the system.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/pipes.h"
#include "platform/testing/memory_pipes.h"
#include "platform/testing/pipe_dial.h"
#include "platform/testing/runs_as_root.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/scripted_pipe_server.h"

namespace mirvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::BusyPipeServer;
using testing::ScriptedPipeServer;

// The pipe under test and the path of its socket.
struct Backend {
  virtual ~Backend() = default;
  virtual Pipes& pipes() = 0;
  std::filesystem::path path;
};

struct MemoryBackend : Backend {
  MemoryBackend() { path = "/run/mirvel/MirvelService"; }
  Pipes& pipes() override { return fake; }
  testing::MemoryPipes fake;
};

struct SystemBackend : Backend {
  SystemBackend() : env(make_system_env(root.environment())) { path = env->paths().service_pipe_path(); }
  Pipes& pipes() override { return env->pipes(); }
  ScratchRoot root;
  std::unique_ptr<Env> env;
};

#ifdef _WIN32
constexpr const char* kSystemName = "Windows";
#else
constexpr const char* kSystemName = "Linux";
#endif

struct BackendCase {
  const char* name;
  std::function<std::unique_ptr<Backend>()> make;
};

class PipeContractTest : public ::testing::TestWithParam<BackendCase> {
protected:
  void SetUp() override {
    backend_ = GetParam().make();
    path_ = backend_->path;
  }

  Pipes& pipes() { return backend_->pipes(); }

  PipeServerOptions options(std::chrono::milliseconds line = 10s) {
    PipeServerOptions o = testing::service_pipe_options(path_);
    o.line_time_limit = line;
    o.reply_time_limit = 300ms;
    return o;
  }

  std::unique_ptr<PipeServer> server(std::chrono::milliseconds line = 10s) {
    auto s = pipes().create_server(options(line));
    EXPECT_TRUE(s.ok()) << s.error().joined();
    return s ? std::move(s).value() : nullptr;
  }

  // A client that waits, as a real one does, until the server asks for its next client: under
  // load the server may not have got there yet.
  PipeCall dial() {
    auto d = testing::dial_when_free(pipes(), path_);
    EXPECT_EQ(d.outcome, PipeDialOutcome::connected) << d.error;
    return std::move(d.call);
  }

  std::unique_ptr<Backend> backend_;
  std::filesystem::path path_;
};

TEST_P(PipeContractTest, ABadRuleOrASecondServerIsRefusedAndTheFirstKeepsServing) {
  PipeServerOptions bad = options();
  bad.security = "O:SY";
  auto refused = pipes().create_server(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "не удалось разобрать дескриптор безопасности канала");

  auto first = server();
  ASSERT_TRUE(first);
  auto second = pipes().create_server(options());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().joined(), "не удалось создать канал " + path_.string());

  PipeCall client = dial();
  auto conn = first->accept();
  ASSERT_TRUE(conn.ok()) << conn.error().joined();
}

TEST_P(PipeContractTest, AnotherClientIsBusyWhileOneIsServed) {
  auto server = this->server();
  ASSERT_TRUE(server);
  PipeCall a = dial();
  auto conn_a = server->accept();
  ASSERT_TRUE(conn_a.ok());

  // Not queued: fails at once, however often it is tried.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pipes().dial(path_).outcome, PipeDialOutcome::busy);
  }

  ASSERT_TRUE(a.send("ping\n").ok());
  char buf[16];
  auto n = conn_a->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping\n");
  ASSERT_TRUE(conn_a->write_all("pong\n").ok());
  EXPECT_EQ(*a.read_line(1s), "pong\n");
  conn_a->disconnect();

  // Still busy until the server asks for the next client; that client is then served.
  EXPECT_EQ(pipes().dial(path_).outcome, PipeDialOutcome::busy);
  std::thread later([&] {
    PipeCall b = dial();
    ASSERT_TRUE(b.send("b\n").ok());
    EXPECT_EQ(*b.read_line(2s), "ok\n");
  });
  auto conn_b = server->accept();
  ASSERT_TRUE(conn_b.ok());
  n = conn_b->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "b\n");
  ASSERT_TRUE(conn_b->write_all("ok\n").ok());
  later.join();
}

TEST_P(PipeContractTest, TheLineHasOneTimeLimitHoweverTheClientTrickles) {
  auto server = this->server(300ms);
  ASSERT_TRUE(server);
  PipeCall client = dial();
  auto conn = server->accept();
  ASSERT_TRUE(conn.ok());
  std::thread trickle([&] {
    for (int i = 0; i < 20; ++i) {
      if (!client.send("x").ok()) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  Result<size_t> r = size_t{0};
  char c;
  while ((r = conn->read(&c, 1)).ok() && *r == 1) {
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(r.error().joined(), os_error_text(ErrorKind::timed_out));
  EXPECT_LT(took, 900ms);
  conn->disconnect();
  trickle.join();
}

// Our own clients write their line at once: a line still short after the short line's limit is
// given up, long before the line's, however its bytes trickle; one that has passed the short
// line's size keeps the line's limit while its bytes keep coming, and is given up once they stop.
TEST_P(PipeContractTest, AShortLineHasTheShortLimitALongOneTheLinesWhileItsBytesKeepComing) {
  PipeServerOptions o = options(20s);
  o.short_line_time_limit = 300ms;
  o.short_line_bytes = 4096;
  auto created = pipes().create_server(o);
  ASSERT_TRUE(created.ok()) << created.error().joined();
  auto server = std::move(created).value();
  const std::string long_start(4096, ' ');
  // What the client sends: its first bytes at once, then `trickle` one byte at a time every
  // 100 ms for `trickle_for` (a line feed last when `ends`).
  const struct {
    const char* name;
    std::string first;
    std::chrono::milliseconds trickle_for;
    bool ends;
    bool served;
  } cases[] = {
      {"silent", "", 0ms, false, false},
      {"one byte", " ", 0ms, false, false},
      {"half a line", "{\"cmd\":\"sta", 0ms, false, false},
      {"a byte now and then", "{", 2s, false, false},
      {"a long line whose bytes keep coming", long_start, 700ms, true, true},
      {"a long line that stops", long_start, 0ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> given_up = false;
    testing::Gate done;
    std::thread client([&] {
      PipeCall call = dial();
      if (!c.first.empty()) {
        ASSERT_TRUE(call.send(c.first).ok());
      }
      const auto until = std::chrono::steady_clock::now() + c.trickle_for;
      while (std::chrono::steady_clock::now() < until && !given_up) {
        std::this_thread::sleep_for(100ms);
        if (!call.send("x").ok()) break;
      }
      if (c.ends) (void)call.send("\n");
      done.wait();
    });
    auto conn = server->accept();
    ASSERT_TRUE(conn.ok()) << conn.error().joined();
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    Result<size_t> r = size_t{0};
    char buf[8192];
    while ((r = conn->read(buf, sizeof buf)).ok() && *r > 0) {
      line.append(buf, *r);
      if (line.back() == '\n') break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    given_up = true;
    done.open();
    client.join();
    conn->disconnect();
    if (c.served) {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      // Whole: its last bytes came after the short line's limit.
      EXPECT_GT(line.size(), long_start.size() + 1);
      EXPECT_EQ(line.back(), '\n');
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    EXPECT_LT(took, 10s);  // the line's 20 s would fail this
  }
}

// A few instances: each holds one client, and one slow client holds only its own. While every
// instance is held the next client finds the pipe busy; once one is free again it gets in.
TEST_P(PipeContractTest, InstancesServeSideBySideAndASlowClientHoldsOnlyItsOwn) {
  PipeServerOptions o = options();
  o.instances = 3;
  auto created = pipes().create_server(o);
  ASSERT_TRUE(created.ok()) << created.error().joined();
  auto server = std::move(created).value();
  // A second server fails however many instances it asks for.
  for (size_t instances : {size_t{1}, size_t{3}, size_t{4}}) {
    PipeServerOptions second = options();
    second.instances = instances;
    auto refused = pipes().create_server(second);
    ASSERT_FALSE(refused.ok()) << instances;
    EXPECT_EQ(refused.error().joined(), "не удалось создать канал " + path_.string());
  }

  // Each thread answers every line it reads until the server is interrupted.
  std::atomic<int> accepted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        auto conn = server->accept();
        if (!conn) {
          if (conn.error().kind() == ErrorKind::cancelled) return;
          continue;
        }
        ++accepted;
        std::string line = testing::read_request_line(*conn);
        if (!line.empty() && line.back() == '\n') (void)conn->write_all("re " + line);
      }
    });
  }
  PipeCall slow = dial(), other_slow = dial(), quick = dial();
  ASSERT_TRUE(testing::eventually([&] { return accepted == 3; }));
  EXPECT_EQ(pipes().dial(path_).outcome, PipeDialOutcome::busy);

  ASSERT_TRUE(quick.send("q\n").ok());
  EXPECT_EQ(*quick.read_line(5s), "re q\n");
  // Its instance is free again, the two slow clients still hold theirs.
  PipeCall next = dial();
  ASSERT_TRUE(next.send("n\n").ok());
  EXPECT_EQ(*next.read_line(5s), "re n\n");
  EXPECT_EQ(accepted, 4);

  server->interrupt();
  for (std::thread& t : threads) t.join();
}

TEST_P(PipeContractTest, ACloseOrHalfCloseEndsTheData) {
  auto server = this->server();
  ASSERT_TRUE(server);
  {
    PipeCall client = dial();
    ASSERT_TRUE(client.send("abc").ok());
    client.finish_sending();
    auto conn = server->accept();
    ASSERT_TRUE(conn.ok());
    char buf[8];
    EXPECT_EQ(*conn->read(buf, sizeof buf), 3u);
    EXPECT_EQ(*conn->read(buf, sizeof buf), 0u);
    // A half-closed client still gets its reply.
    ASSERT_TRUE(conn->write_all("r\n").ok());
    EXPECT_EQ(*client.read_line(1s), "r\n");
  }
  // The next client can get in only once the server waits for it.
  EXPECT_EQ(pipes().dial(path_).outcome, PipeDialOutcome::busy);
  std::thread closer([&] { dial().close(); });
  auto conn = server->accept();
  closer.join();
  ASSERT_TRUE(conn.ok());
  char buf[8];
  EXPECT_EQ(*conn->read(buf, sizeof buf), 0u);
  EXPECT_FALSE(conn->write_all("lost\n").ok());
}

TEST_P(PipeContractTest, AClientGoneBeforeTheAcceptHasNoDataAndTheNextIsServed) {
  auto server = this->server();
  ASSERT_TRUE(server);
  dial().close();
  {
    auto gone = server->accept();
    ASSERT_TRUE(gone.ok()) << gone.error().joined();
    char buf[8];
    auto n = gone->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().joined();
    EXPECT_EQ(*n, 0u);
  }
  std::thread next([&] {
    PipeCall client = dial();
    ASSERT_TRUE(client.send("n\n").ok());
  });
  auto conn = server->accept();
  ASSERT_TRUE(conn.ok()) << conn.error().joined();
  char buf[8];
  auto n = conn->read(buf, sizeof buf);
  next.join();
  ASSERT_TRUE(n.ok()) << n.error().joined();
  EXPECT_EQ(std::string(buf, *n), "n\n");
}

TEST_P(PipeContractTest, AReplyToAClientThatNeverReadsIsGivenUp) {
  auto server = this->server();
  ASSERT_TRUE(server);
  PipeCall client = dial();
  auto conn = server->accept();
  ASSERT_TRUE(conn.ok());
  auto r = conn->write_all(std::string(8 << 20, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(r.error().joined(), os_error_text(ErrorKind::timed_out));
}

// Windows' DisconnectNamedPipe drops what the client has not read: the disconnect waits for the
// reply to be taken, but no longer than the reply's time limit.
TEST_P(PipeContractTest, AReplyOutlivesTheDisconnectWithinTheReplysTimeLimit) {
  auto server = this->server();
  ASSERT_TRUE(server);
  {
    PipeCall idle = dial();
    auto conn = server->accept();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->write_all("r\n").ok());
    auto start = std::chrono::steady_clock::now();
    conn->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the limit is 300 ms
  }
  std::thread late_reader([&] {
    PipeCall client = dial();
    // A reader later than the write, within the disconnect's 300 ms: the server has written and
    // disconnects meanwhile.
    std::this_thread::sleep_for(100ms);
    auto line = client.read_line(2s);
    ASSERT_TRUE(line.ok()) << line.error().joined();
    EXPECT_EQ(*line, "r\n");
  });
  auto conn = server->accept();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->write_all("r\n").ok());
  conn->disconnect();
  late_reader.join();
}

TEST_P(PipeContractTest, InterruptEndsTheWaitOfAcceptAndOfReadsForGood) {
  auto server = this->server();
  ASSERT_TRUE(server);
  PipeCall silent = dial();
  auto conn = server->accept();
  ASSERT_TRUE(conn.ok());
  auto stopper = testing::meanwhile(50ms, [&] { server->interrupt(); });
  char c;
  auto start = std::chrono::steady_clock::now();
  auto r = conn->read(&c, 1);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the line's 10 s
  conn->disconnect();

  auto next = server->accept();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().joined(), "не удалось принять клиента канала: " + os_error_text(ErrorKind::cancelled));
}

TEST_P(PipeContractTest, NoServerIsUnreachable) {
  PipeDial none = pipes().dial(path_);
  EXPECT_EQ(none.outcome, PipeDialOutcome::unreachable);
  EXPECT_FALSE(none.error.empty());
  EXPECT_FALSE(pipes().exchange(path_, "{}", 1s, testing::any_pipe_server).ok());
  EXPECT_FALSE(none.call.connected());

  // Nor once the server has ended.
  server().reset();
  EXPECT_EQ(pipes().dial(path_).outcome, PipeDialOutcome::unreachable);
}

TEST_P(PipeContractTest, AnExchangeReadsOneReplyLine) {
  const std::string long_line(100000, 'x');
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
    ScriptedPipeServer server(pipes(), path_, {step});
    ASSERT_TRUE(server.listening()) << c.name;
    Result<std::string> line = pipes().exchange(path_, "{\"cmd\":\"status\"}", 30s, testing::any_pipe_server);
    ASSERT_TRUE(line.ok()) << c.name << ": " << line.error().joined();
    EXPECT_EQ(*line, c.line) << c.name;
    EXPECT_TRUE(server.finish()) << c.name;
    EXPECT_EQ(server.requests(), std::vector<std::string>{"{\"cmd\":\"status\"}\n"}) << c.name;
  }
}

// The check sees who serves before a byte is written, and its refusal ends the exchange.
TEST_P(PipeContractTest, AnExchangeShowsItsCheckTheServerBeforeWriting) {
  ScriptedPipeServer server(pipes(), path_, {{"{\"state\":\"connected\",\"node\":\"SQUATTER\"}\n"}});
  ASSERT_TRUE(server.listening());
  std::optional<PipeServerFacts> seen;
  auto refused = pipes().exchange(path_, "{\"cmd\":\"disconnect\"}", 30s, [&](const PipeServerFacts& f) {
    seen = f;
    return Status(Error("not the service"));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "not the service");
  EXPECT_TRUE(server.finish());
  EXPECT_EQ(server.requests(), std::vector<std::string>{""});

  // This test's own server, as each backend tells it (Linux tells root's as the system's).
  ASSERT_TRUE(seen);
  if (std::string_view(GetParam().name) == "Memory") {
    EXPECT_EQ(*seen, testing::kMemoryServerFacts);
    return;
  }
  EXPECT_EQ(seen->pid, static_cast<uint32_t>(::getpid()));
#ifdef _WIN32
  if (!testing::runs_as_root()) {
    EXPECT_EQ(seen->owner, PipeServerFacts::Owner::own);
  }
  EXPECT_TRUE(seen->session.has_value());
#else
  EXPECT_EQ(seen->owner, testing::runs_as_root() ? PipeServerFacts::Owner::system : PipeServerFacts::Owner::own);
  EXPECT_EQ(seen->session, std::nullopt);
#endif
}

TEST_P(PipeContractTest, AnExchangeWithABusyServerFailsAtOnce) {
  BusyPipeServer busy(pipes(), path_);
  ASSERT_TRUE(busy.ready());
  auto start = std::chrono::steady_clock::now();
  auto r = pipes().exchange(path_, "{}", 30s, testing::any_pipe_server);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::busy);
  // The system's own reason follows (Windows: its "all pipe instances are busy").
  EXPECT_EQ(r.error().outermost(), "cannot connect to " + path_.string());
  EXPECT_EQ(r.error().chain().size(), 2u) << r.error().joined();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_P(PipeContractTest, AnExchangeWithAServerThatNeverAnswersOrNeverReadsEndsAtTheTimeOut) {
  auto server = this->server();
  ASSERT_TRUE(server);
  // Takes each connection and holds it, reading nothing and answering nothing, until let go.
  testing::Permits let_go;
  std::thread holder([&] {
    for (int i = 0; i < 2; ++i) {
      auto conn = server->accept();
      if (conn) let_go.take();
    }
  });
  // The request is written, the reply never comes: what came so far, nothing.
  auto start = std::chrono::steady_clock::now();
  Result<std::string> silent = pipes().exchange(path_, "{\"cmd\":\"status\"}", 300ms, testing::any_pipe_server);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(silent.ok()) << silent.error().joined();
  EXPECT_EQ(*silent, "");

  // A request larger than the buffers to a server that never reads: the write fails.
  let_go.give();
  start = std::chrono::steady_clock::now();
  // Until the holder has asked for its next client.
  Result<std::string> unread = testing::until(
      [&] { return pipes().exchange(path_, std::string(2 << 20, 'r'), 300ms, testing::any_pipe_server); },
      [&](const Result<std::string>& r) { return r.ok() || r.error().outermost() != "cannot connect to " + path_.string(); },
      std::chrono::seconds(15));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().outermost(), "cannot write the request");
  let_go.give();
  server->interrupt();
  holder.join();
}

INSTANTIATE_TEST_SUITE_P(
    Backends, PipeContractTest,
    ::testing::Values(BackendCase{"Memory", [] { return std::unique_ptr<Backend>(std::make_unique<MemoryBackend>()); }},
                      BackendCase{kSystemName, [] { return std::unique_ptr<Backend>(std::make_unique<SystemBackend>()); }}),
    [](const ::testing::TestParamInfo<BackendCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirvel::platform
