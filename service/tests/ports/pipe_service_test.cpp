// The pipe server end to end: requests over the real socket, served by the real server loop,
// with the test doubles of the cores copied into a scratch install folder.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/server_node_json.h"
#include "harness/in_process_service.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/testing/runs_as_root.h"
#include "platform/testing/test_env.h"
#include "service/channel_store.h"
#include "service/core_ports.h"
#include "service/core_processes.h"
#include "service/pipe_server_loop.h"
#include "service/supervisor.h"
#include "harness/core_doubles.h"
#include "platform/testing/eventually.h"
#include "platform/testing/loopback_listener.h"
#include "platform/testing/read_file.h"
#include "platform/testing/relocated_environment.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::read_file;

ServerNode vless(const std::string& remark, const std::string& address) {
  ServerNode n;
  n.id = remark;
  n.address = address;
  n.port = 443;
  n.remark = remark;
  n.protocol = Vless{"uuid-1", "sni.example", "pubkey", "ab12", "", "chrome", "tcp", "", "", "", ""};
  n.raw = "vless://" + remark;
  return n;
}

std::string connect_line(const std::vector<ServerNode>& nodes, bool proxy_only,
                         const std::string& country = "Нидерланды") {
  nlohmann::json j = {{"cmd", "connect"}, {"nodes", nodes}, {"country", country},
                      {"proxy_only", proxy_only}};
  return j.dump();
}

const std::string kStatus = R"({"cmd":"status"})";
const std::string kDisconnect = R"({"cmd":"disconnect"})";
const std::string kDisconnected = R"({"state":"disconnected"})";

class PipeServiceTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = new platform::testing::ScratchDir();
    fs::permissions(root_->path(), fs::perms(0755));  // reachable for a client under another uid
    env_ = new platform::testing::TestEnv(platform::testing::relocated_environment(root_->path()), platform::testing::TestPipes::system);
    testing::set_core_double_variables(root_->path());
    platform::ignore_sigpipe();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  static std::filesystem::path pipe_path() { return env_->paths().service_pipe_path(); }

  void SetUp() override {
    for (const char* sub : {"install", "records", "racer"}) {
      fs::remove_all(root_->path() / sub);
      fs::create_directories(root_->path() / sub);
    }
    fs::permissions(root_->path() / "install", fs::perms(0755));
    fs::remove_all(env_->paths().machine_data_dir());
    testing::install_core_doubles(install_dir());
    service_ = std::make_unique<testing::InProcessService>(*env_, install_dir());
    PipeServerDeps& deps = service_->deps;
    deps.pipe.line_time_limit = 500ms;
    deps.pipe.reply_time_limit = 2s;
    deps.update.swap_in_update = [this](const pipe::UpdateRequest& u) {
      updates_asked_.push_back(u.version);
      return update_outcome_;
    };
    deps.update.run_update = [this](bool service_changed, std::stop_token) { update_ran_with_ = service_changed ? 1 : 0; };
    shared_ = service_->shared;
  }

  void TearDown() override { service_.reset(); }

  void start_server() { service_->start(); }

  // A connection once the server waits for one.
  static platform::PipeDial dial_ready() {
    platform::PipeDial d;
    eventually([&] {
      d = env_->pipes().dial(pipe_path());
      return d.outcome != platform::PipeDialOutcome::busy;
    });
    return d;
  }
  // One exchange: the reply without its line feed; "" when the server closed without one.
  static std::string call_raw(const std::string& bytes) {
    platform::PipeDial d = dial_ready();
    EXPECT_EQ(d.outcome, platform::PipeDialOutcome::connected) << d.error;
    if (d.outcome != platform::PipeDialOutcome::connected) return "<unreachable>";
    EXPECT_TRUE(d.call.send(bytes).ok());
    auto line = d.call.read_line(20s);
    EXPECT_TRUE(line.ok());
    std::string s = line.ok() ? *line : "<no line>";
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  static std::string call(const std::string& line) { return call_raw(line + "\n"); }

  // The real supervisor over this service's cores, until `stop` or the thread's end: a failed
  // assertion leaves the test with the thread still running, and its join must not wait for ever.
  std::jthread run_supervisor(std::stop_source& stop) {
    SupervisorDeps sup = service_supervisor_deps(*env_, service_->store, stop.get_token());
    sup.cores.start_core = service_->deps.cores.start_core;
    return std::jthread([this, sup = std::move(sup), stop](std::stop_token own) mutable {
      std::stop_callback relay(own, [&stop] { stop.request_stop(); });
      supervisor_loop(shared_, sup, stop.get_token());
    });
  }

  static fs::path install_dir() { return root_->path() / "install"; }
  static fs::path records() { return root_->path() / "records"; }
  static void script(const std::string& core, const std::string& steps) {
    std::ofstream(records() / (core + ".script")) << steps;
  }
  static bool has_record(const std::string& name) { return fs::exists(records() / name); }
  static uint32_t xray_pid(int start) {
    std::string name = "xray-" + std::to_string(start) + ".pid";
    EXPECT_TRUE(eventually([&] { return has_record(name) && read_file(records() / name) != ""; }));
    return static_cast<uint32_t>(std::stoul(read_file(records() / ("xray-" + std::to_string(start) + ".pid"))));
  }
  static bool process_exists(uint32_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat != "<missing>" && stat.find(") Z") == std::string::npos;
  }

  // Runs pipe-call, as `uid` when given (through setpriv, with no groups); its exit code and
  // standard output. A shell sends the output to a file, taking every word as an argument.
  std::pair<int, std::string> run_pipe_call(const fs::path& program, const std::string& line,
                                            std::optional<uint32_t> uid = std::nullopt) {
    const fs::path out = root_->path() / "records" / "pipe-call.out";
    std::vector<std::string> args = {"-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>/dev/null", "sh", out.string()};
    if (uid) {
      const std::string id = std::to_string(*uid);
      args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    args.insert(args.end(), {program.string(), "--path", pipe_path().string(), line});
    platform::SpawnOptions quiet{platform::Stdio::null_device, platform::Stdio::null_device,
                                 platform::Stdio::null_device};
    auto child = env_->processes().spawn("/bin/sh", args, quiet);
    EXPECT_TRUE(child.ok()) << child.error().joined();
    if (!child) return {-1, ""};
    std::optional<platform::ExitStatus> status;
    EXPECT_TRUE(eventually([&] {
      auto s = child->try_wait();
      if (s.ok()) status = *s;
      return !s.ok() || status.has_value();
    }));
    if (!status) (void)child->kill_and_wait();
    std::string text = read_file(out);
    fs::remove(out);
    return {status && !status->signalled ? status->code : -1, text == "<missing>" ? "" : text};
  }

  // port-racer, as another account where the tests may switch to one, else as another process.
  Result<platform::ChildProcess> start_racer(std::vector<std::string> args) {
    const fs::path racer = install_dir() / "port-racer";
    if (!fs::exists(racer)) fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "port-racer", racer);
    fs::path program = racer;
    std::vector<std::string> argv;
    if (platform::testing::runs_as_root()) {
      program = "/usr/bin/setpriv";
      argv = {"--reuid=65534", "--regid=65534", "--clear-groups", racer.string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return env_->processes().spawn(program, argv, {platform::Stdio::null_device, platform::Stdio::null_device,
                                                   platform::Stdio::null_device});
  }
  // One attempt of port-racer at the port: 0 when it had it, 1 when the port was in use.
  int racer_once(const CorePort& port) {
    std::vector<std::string> args = {"once", std::to_string(port.port)};
    if (port.udp) args.push_back("udp");
    auto racer = start_racer(args);
    if (!racer) return -1;
    auto status = racer->wait();
    return status && !status->signalled ? status->code : -1;
  }
  // Where the racer tells what reached it; writable for another account.
  static fs::path racer_record() {
    const fs::path dir = root_->path() / "racer";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    return dir / "received";
  }

  static platform::testing::ScratchDir* root_;
  static platform::testing::TestEnv* env_;
  std::unique_ptr<testing::InProcessService> service_;
  ServiceStateRef shared_;
  Result<UpdateFlags> update_outcome_ = UpdateFlags{true, false};
  std::vector<std::string> updates_asked_;
  std::atomic<int> update_ran_with_{-1};
};

platform::testing::ScratchDir* PipeServiceTest::root_ = nullptr;
platform::testing::TestEnv* PipeServiceTest::env_ = nullptr;

TEST_F(PipeServiceTest, ConnectsInProxyOnlyModeAndDisconnects) {
  start_server();
  EXPECT_EQ(call(kStatus), kDisconnected);
  std::string line = connect_line({vless("NL-1 app_a", "203.0.113.1"), vless("NL-2", "203.0.113.2")}, true);
  EXPECT_EQ(call(line), R"({"state":"connected","node":"Нидерланды","proxy_port":10809})");
  ASSERT_TRUE(eventually([] { return has_record("xray-1.ready"); }));
  EXPECT_FALSE(has_record("sing-box-1.argv"));
  std::string config = read_file(records() / "xray-1.config");
  EXPECT_NE(config.find("\"port\": 10809"), std::string::npos);
  EXPECT_NE(config.find("203.0.113.2"), std::string::npos);

  EXPECT_EQ(call(kStatus), R"({"state":"connected","node":"Нидерланды","proxy_port":10809})");
  {
    // Once xray names the channel in use, status names it.
    std::lock_guard lock(shared_->mutex);
    shared_->state.core->current->index = 1;
  }
  EXPECT_EQ(call(kStatus), R"({"state":"connected","node":"NL-2","proxy_port":10809})");

  uint32_t pid = xray_pid(1);
  EXPECT_EQ(call(kDisconnect), kDisconnected);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(call(kStatus), kDisconnected);
}

TEST_F(PipeServiceTest, ConnectsInTunnelModeAndReplacesTheRunningConnection) {
  start_server();
  EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, true)),
            R"({"state":"connected","node":"DE","proxy_port":10809})");
  ASSERT_TRUE(eventually([] { return has_record("xray-1.ready"); }));
  uint32_t first = xray_pid(1);

  nlohmann::json j = {{"cmd", "connect"},
                      {"nodes", {vless("FI app_x", "198.51.100.4")}},
                      {"bypass_apps", {"C:\\Games\\Game.EXE"}},
                      {"sites", {"https://Bank.example/login"}}};
  EXPECT_EQ(call(j.dump()), R"({"state":"connected","node":"FI"})");
  EXPECT_FALSE(process_exists(first));
  ASSERT_TRUE(eventually([] { return has_record("sing-box-1.ready") && has_record("xray-2.ready"); }));
  std::string tunnel = read_file(env_->paths().machine_data_dir() / "tunnel.json");
  EXPECT_EQ(read_file(records() / "sing-box-1.config"), tunnel);
  EXPECT_NE(tunnel.find("\"198.51.100.4/32\""), std::string::npos);
  EXPECT_NE(tunnel.find("\"game.exe\""), std::string::npos);
  EXPECT_NE(tunnel.find("\"bank.example\""), std::string::npos);
  EXPECT_NE(read_file(records() / "xray-2.config").find("\"port\": 10820"), std::string::npos);
  EXPECT_EQ(call(kStatus), R"({"state":"connected","node":"FI"})");
}

TEST_F(PipeServiceTest, AnswersEachErrorWithItsCode) {
  start_server();
  update_outcome_ = Error("не дошло");
  const std::string good_sha(64, 'a');
  ServerNode unusable = vless("broken", "203.0.113.3");
  std::get<Vless>(unusable.protocol).network = "ws";
  ServerNode zero_port = vless("нулевой", "203.0.113.4");
  zero_port.port = 0;
  auto update = [&](const std::string& app_sha) {
    return nlohmann::json{{"cmd", "update"},        {"version", "2.0"},
                          {"app_path", "/tmp/a"},   {"app_sha256", app_sha},
                          {"service_path", "/tmp/s"}, {"service_sha256", good_sha}}
        .dump();
  };
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"{\"cmd\":\"Status\"}",
       R"({"state":"error","code":"bad_request","message":"unknown variant `Status`, expected one of `status`, `connect`, `disconnect`, `update` at line 1 column 15"})"},
      {"{\"cmd\":\"status\"", R"({"state":"error","code":"bad_request","message":"EOF while parsing an object at line 1 column 15"})"},
      {connect_line({}, true), R"({"state":"error","code":"no_nodes","message":"список узлов пуст"})"},
      {connect_line({vless("ok", "203.0.113.1"), zero_port}, true),
       R"({"state":"error","code":"bad_node","message":"негодный узел: нулевой"})"},
      {connect_line({unusable}, true),
       R"({"state":"error","code":"no_usable_nodes","message":"ни один узел не пригоден для подключения"})"},
      {update(std::string(63, 'a')),
       R"({"state":"error","code":"bad_sha256","message":"сумма не похожа на sha256"})"},
      // This test program is no installed desktop program.
      {update(good_sha),
       R"({"state":"error","code":"update_failed","message":"запрос на обновление пришёл не от установленного приложения Mirvel"})"},
  };
  // A running connection is left as it was by every one of them.
  EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, true)),
            R"({"state":"connected","node":"DE","proxy_port":10809})");
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.line), c.reply) << c.line;
    EXPECT_EQ(call(kStatus), R"({"state":"connected","node":"DE","proxy_port":10809})");
  }
  EXPECT_TRUE(updates_asked_.empty());
  EXPECT_TRUE(process_exists(xray_pid(1)));
  EXPECT_FALSE(has_record("xray-2.argv"));
}

TEST_F(PipeServiceTest, AFailedCoreStartIsReportedUntilTheNextConnect) {
  start_server();
  fs::remove(install_dir() / xray_file_name());
  const std::string failed = R"({"state":"error","code":"core_start_failed","message":"рядом со службой нет xray: )" +
                             (install_dir() / "xray").string() + "\"}";
  EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, true)), failed);
  EXPECT_EQ(call(kStatus), failed);
  EXPECT_EQ(call(kStatus), failed);

  testing::install_core_doubles(install_dir());
  EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, false)), R"({"state":"connected","node":"DE"})");
  EXPECT_EQ(call(kDisconnect), kDisconnected);
  EXPECT_EQ(call(kStatus), kDisconnected);
}

TEST_F(PipeServiceTest, AStatusAfterTheCoreDiedSaysConnecting) {
  script("xray", "sleep:1500;exit:3");
  start_server();
  EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, true)),
            R"({"state":"connected","node":"DE","proxy_port":10809})");
  ASSERT_TRUE(eventually([] { return has_record("xray-1.ready"); }));
  ASSERT_TRUE(eventually([] { return !process_exists(xray_pid(1)); }));
  EXPECT_EQ(call(kStatus), R"({"state":"connecting"})");
  std::lock_guard lock(shared_->mutex);
  EXPECT_FALSE(shared_->state.core);
  EXPECT_TRUE(shared_->state.plan);
}

TEST_F(PipeServiceTest, TheLineLimitIsExactlyTheLimit) {
  start_server();
  auto padded = [](size_t size, const std::string& last) {
    std::string s = "{\"cmd\":\"status\",\"pad\":\"";
    s.append(size - s.size() - last.size() - 2, 'x');
    return s + last + "\"}";
  };
  EXPECT_EQ(call(padded(pipe::MAX_REQUEST_BYTES, "x")), kDisconnected);
  EXPECT_EQ(call(padded(pipe::MAX_REQUEST_BYTES + 1, "x")),
            R"({"state":"error","code":"bad_request","message":"EOF while parsing an object at line 1 column 262144"})");

  // Cut inside a two-byte character: no reply, a log line, and the next client is served.
  ::testing::internal::CaptureStderr();
  // The character's first byte is the last one read.
  EXPECT_EQ(call(padded(pipe::MAX_REQUEST_BYTES + 3, "ж")), "");
  EXPECT_EQ(call(kStatus), kDisconnected);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "соединение не обслужено: не удалось прочитать сообщение канала: stream did not contain valid UTF-8\n");
}

TEST_F(PipeServiceTest, ASilentClientIsGivenUpAndHoldsOnlyItsOwnInstanceMeanwhile) {
  // Held past the others' calls below.
  service_->deps.pipe.short_line_time_limit = 3s;
  service_->deps.pipe.line_time_limit = 3s;
  start_server();
  ::testing::internal::CaptureStderr();
  auto silent = dial_ready();
  ASSERT_EQ(silent.outcome, platform::PipeDialOutcome::connected);
  ASSERT_TRUE(silent.call.send("{\"cmd\":").ok());
  // While it is held, the others are served.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(kStatus), kDisconnected);
  // Once every instance is held, a client finds the pipe busy at once rather than queue.
  std::vector<platform::PipeDial> held;
  while (held.size() + 1 < PIPE_INSTANCES) {
    held.push_back(dial_ready());
    ASSERT_EQ(held.back().outcome, platform::PipeDialOutcome::connected);
  }
  ASSERT_TRUE(eventually([] { return env_->pipes().dial(pipe_path()).outcome == platform::PipeDialOutcome::busy; }));
  held.clear();
  auto none = silent.call.read_line(20s);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");  // closed without a reply
  EXPECT_EQ(call(kStatus), kDisconnected);
  const std::string timed_out =
      "соединение не обслужено: не удалось прочитать сообщение канала: Connection timed out (os error 110)\n";
  const std::string given_up = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(given_up.find(timed_out), std::string::npos) << given_up;
}

TEST_F(PipeServiceTest, OneThatConnectsAndClosesGetsTheEmptyLinesAnswerItCannotRead) {
  // One instance: the next call is served only once that answer has failed, and logged.
  service_->deps.pipe.instances = 1;
  start_server();
  ::testing::internal::CaptureStderr();
  dial_ready().call.close();
  EXPECT_EQ(call(kStatus), kDisconnected);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("ответ не ушёл: не удалось отправить ответ: ", 0), 0u) << log;
}

TEST_F(PipeServiceTest, PeersOutsideTheAccessRuleAreRefused) {
  if (!platform::testing::runs_as_root()) GTEST_SKIP() << "needs root to run a client under another uid";
  start_server();
  // A copy in the scratch folder, which the other users can reach.
  fs::path tool = install_dir() / "pipe-call";
  fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "pipe-call", tool);
  ::testing::internal::CaptureStderr();
  auto [refused_code, refused_out] = run_pipe_call(tool, kStatus, 65534);
  auto [person_code, person_out] = run_pipe_call(tool, kStatus, 1000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "соединение не обслужено: доступ к каналу запрещён пользователю 65534\n");
  EXPECT_EQ(refused_code, 1);  // no reply
  EXPECT_EQ(refused_out, "");
  EXPECT_EQ(person_code, 0);
  EXPECT_EQ(person_out, kDisconnected + "\n");
}

TEST_F(PipeServiceTest, AnUpdateFromTheInstalledDesktopProgramIsHandedOn) {
  start_server();
  // The tool, installed as the desktop program, is the sender the check accepts.
  fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "pipe-call", install_dir() / "mirvel-desktop");
  fs::permissions(install_dir() / "mirvel-desktop", fs::perms::owner_all, fs::perm_options::add);
  std::string line = nlohmann::json{{"cmd", "update"},          {"version", "2.0"},
                                    {"app_path", "/tmp/a"},     {"app_sha256", std::string(64, 'A')},
                                    {"service_path", "/tmp/s"}, {"service_sha256", std::string(64, 'b')}}
                         .dump();
  auto [code, out] = run_pipe_call(install_dir() / "mirvel-desktop", line);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, R"({"state":"updating","version":"2.0","tunnel_drops":false})" "\n");
  EXPECT_TRUE(eventually([&] { return update_ran_with_ == 0; }));

  update_outcome_ = UpdateFlags{false, false};
  EXPECT_EQ(run_pipe_call(install_dir() / "mirvel-desktop", line).second,
            R"({"state":"error","code":"already_current","message":"эта версия уже установлена"})" "\n");
  // The same program elsewhere is not the installed one.
  EXPECT_EQ(run_pipe_call(fs::path(MIRVEL_TEST_BIN_DIR) / "pipe-call", line).second,
            R"({"state":"error","code":"update_failed","message":"запрос на обновление пришёл не от установленного приложения Mirvel"})" "\n");
  EXPECT_EQ(updates_asked_.size(), 2u);
}

// The one test on real time: the supervisor's own clock and sleep.
TEST_F(PipeServiceTest, TheSupervisorRestartsADeadCoreAfterItsPause) {
  // The first xray dies once it is up; the second stays.
  script("xray", "1?sleep:1500;1?exit:1");
  start_server();
  std::stop_source stop;
  std::jthread supervisor = run_supervisor(stop);
  EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, true)),
            R"({"state":"connected","node":"DE","proxy_port":10809})");
  ASSERT_TRUE(eventually([] { return has_record("xray-2.ready"); }, 15s));
  EXPECT_EQ(call(kStatus), R"({"state":"connected","node":"DE","proxy_port":10809})");
  {
    std::lock_guard lock(shared_->mutex);
    EXPECT_EQ(shared_->state.restarts, 1u);
    EXPECT_FALSE(shared_->state.last_error);
  }
  EXPECT_EQ(read_file(records() / "xray-2.config"), read_file(records() / "xray-1.config"));
  stop.request_stop();
  supervisor.join();
}

// Another program on a core port would be handed the traffic; nothing is started on top of it.
TEST_F(PipeServiceTest, AConnectToAPortHeldByAnotherProgramIsAnErrorInBothModes) {
  start_server();
  struct Case {
    bool proxy_only;
    uint16_t held;
    bool udp;  // a UDP socket on the SOCKS port, which xray takes UDP on as well
  } cases[] = {{true, PROXY_HTTP_PORT, false}, {false, TUNNEL_SOCKS_PORT, false},
               {true, PROXY_SOCKS_PORT, true}, {false, TUNNEL_SOCKS_PORT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + (c.udp ? " UDP" : ""));
    auto holder = c.udp ? platform::testing::LoopbackListener::bind_udp(c.held)
                        : platform::testing::LoopbackListener::open_at(c.held);
    ASSERT_TRUE(holder) << holder.error().joined();
    const std::string refused = R"({"state":"error","code":"core_start_failed","message":"порт )" +
                                std::to_string(c.held) + (c.udp ? " (UDP)" : "") + R"( занят другой программой"})";
    EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, c.proxy_only)), refused);
    EXPECT_EQ(call(kStatus), refused);
    EXPECT_FALSE(has_record("xray-1.start"));
    EXPECT_FALSE(has_record("sing-box-1.start"));
  }
}

// The person's traffic keeps coming to the proxy port while xray is gone: a browser the proxy
// settings point there. Connects and sends a CONNECT request every few milliseconds until the
// end of the object.
class ProxyClient {
public:
  ProxyClient()
      : thread_([](std::stop_token stop) {
          while (!stop.stop_requested()) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval bound{0, 100'000};  // a full backlog is not waited out
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(PROXY_HTTP_PORT);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
              const std::string request = "CONNECT bank.example:443 HTTP/1.1\r\nHost: bank.example:443\r\n\r\n";
              (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
            std::this_thread::sleep_for(3ms);
          }
        }) {}

private:
  std::jthread thread_;
};

// Between xray's end and its restart the service holds the core's ports itself: another account
// that races for the proxy port through the whole pause never has it, and none of the person's
// traffic reaches it.
TEST_F(PipeServiceTest, AKilledXraysPortsAreHeldThroughThePauseBeforeItsRestart) {
  start_server();
  std::stop_source stop;
  // The pause before the restart lasts until the test ends it; the checks' tick is the real one.
  std::atomic<bool> pausing{false};
  platform::testing::Gate end_pause;
  SupervisorDeps sup = service_supervisor_deps(*env_, service_->store, stop.get_token());
  sup.cores.start_core = service_->deps.cores.start_core;
  sup.wait_tick = sup.sleep;
  sup.sleep = [&](std::chrono::milliseconds) {
    pausing = true;
    return end_pause.wait();
  };
  std::jthread supervisor([this, &sup, &stop] { supervisor_loop(shared_, sup, stop.get_token()); });
  ASSERT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, true)),
            R"({"state":"connected","node":"DE","proxy_port":10809})");
  ASSERT_TRUE(eventually([] { return has_record("xray-1.ready"); }));
  ProxyClient browser;

  ASSERT_EQ(::kill(static_cast<pid_t>(xray_pid(1)), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return pausing.load(); }, 15s));
  {
    std::lock_guard lock(shared_->mutex);
    EXPECT_FALSE(shared_->state.core);
    EXPECT_TRUE(shared_->state.plan);
  }
  for (const CorePort& port : core_ports(true)) {
    SCOPED_TRACE(port_taken_text(port));
    EXPECT_EQ(racer_once(port), 1) << "another program had the port";
  }
  EXPECT_FALSE(platform::probe_loopback_port(env_->network(), PROXY_HTTP_PORT, 1s)) << "a connection was taken";
  auto racer = start_racer({"race", std::to_string(PROXY_HTTP_PORT), racer_record().string()});
  ASSERT_TRUE(racer) << racer.error().joined();
  EXPECT_TRUE(platform::testing::nothing_happens_for(
      500ms, [this] { return fs::exists(racer_record().string() + ".bound"); }));
  // The racer goes before the restart: the core's own start has the owner check.
  auto ended = racer->try_wait();
  EXPECT_TRUE(ended && !*ended) << "the racer gave up";
  (void)racer->kill_and_wait();
  EXPECT_FALSE(fs::exists(racer_record().string() + ".bound"));
  EXPECT_FALSE(fs::exists(racer_record())) << "the person's traffic reached another program";

  end_pause.open();
  ASSERT_TRUE(eventually([] { return has_record("xray-2.ready"); }, 15s));
  EXPECT_EQ(call(kStatus), R"({"state":"connected","node":"DE","proxy_port":10809})");
  auto owner = env_->network().loopback_listener(PROXY_HTTP_PORT, xray_pid(2));
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->pid, xray_pid(2)) << "the restarted xray has its port";
  stop.request_stop();
  supervisor.join();
}

// The person's reconnect: from the end of the old cores until the new xray is about to open the
// ports, nobody else can have them. A disconnect lets them go: the page withdraws the proxy
// settings before it disconnects.
TEST_F(PipeServiceTest, ThePortsAreHeldFromTheOldCoresEndUntilTheNewXraysStart) {
  std::atomic<int> checked_gaps{0};
  auto real_start = service_->deps.cores.start_core;
  service_->deps.cores.start_core = [&, real_start](const ConnectPlan& plan, CorePortHold& held) {
    // The first connect finds the ports free; the later ones come right after an old run's end.
    if (has_record("xray-1.ready")) {
      for (const CorePort& port : core_ports(true)) {
        SCOPED_TRACE(port_taken_text(port));
        EXPECT_EQ(racer_once(port), 1) << "another program had the port between the runs";
      }
      ++checked_gaps;
    }
    return real_start(plan, held);
  };
  start_server();
  // A reconnect in the same mode, then one into tunnel mode.
  for (bool proxy_only : {true, true, false}) {
    EXPECT_EQ(call(connect_line({vless("DE", "203.0.113.9")}, proxy_only)),
              proxy_only ? R"({"state":"connected","node":"DE","proxy_port":10809})"
                         : R"({"state":"connected","node":"DE"})");
    ASSERT_TRUE(eventually([] { return has_record("xray-1.ready"); }));
  }
  EXPECT_EQ(checked_gaps.load(), 2);
  // The tunnel's run does not hold the proxy mode's ports, nor does the service.
  EXPECT_EQ(racer_once({PROXY_HTTP_PORT, false}), 0);

  EXPECT_EQ(call(kDisconnect), kDisconnected);
  for (const CorePort& port : core_ports(false)) {
    SCOPED_TRACE(port_taken_text(port));
    EXPECT_EQ(racer_once(port), 0) << "still held after the disconnect";
  }
}

}  // namespace
}  // namespace mirvel::service
