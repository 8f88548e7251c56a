// Starts, polls and ends real child processes: the test doubles of the cores, copied under the
// cores' file names into a scratch install folder.

#include "service/core_processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "platform/testing/test_env.h"
#include "service/channel_store.h"
#include "harness/core_doubles.h"
#include "platform/testing/eventually.h"
#include "platform/testing/loopback_listener.h"
#include "platform/testing/read_file.h"
#include "platform/testing/relocated_environment.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using platform::testing::eventually;
using platform::testing::read_file;

bool process_exists(uint32_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Inbounds on `ports`; a SOCKS one, which takes UDP on its port too, on all but the HTTP port.
std::string xray_config(std::initializer_list<uint16_t> ports, bool socks_udp = true) {
  std::string inbounds;
  for (uint16_t p : ports) {
    if (!inbounds.empty()) inbounds += ",";
    const bool socks = p != PROXY_HTTP_PORT;
    inbounds += R"({"listen": "127.0.0.1", "port": )" + std::to_string(p) +
                (socks ? R"(, "protocol": "socks", "settings": {"udp": )" + std::string(socks_udp ? "true" : "false") +
                             "}"
                       : std::string()) +
                "}";
  }
  // Non-ASCII text and a remark long enough to need several pipe writes.
  return "{\n  \"inbounds\": [" + inbounds + "],\n  \"remarks\": \"Нидерланды 🇳🇱 " +
         std::string(100000, 'x') + "\"\n}";
}

// Everything lives under one scratch folder per process: the data folder and the records folder
// of the doubles are set once, before any thread runs, and emptied between tests.
class CoreProcessesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // One folder for the whole process, removed at its exit.
    static platform::testing::ScratchDir dir;
    root_ = &dir;
    data_dir_ = platform::make_system_env(platform::testing::relocated_environment(root_->path()))->paths().machine_data_dir();
    testing::set_core_double_variables(root_->path());
    platform::ignore_sigpipe();
  }

  void SetUp() override {
    for (const char* sub : {"install", "records", "other"}) {
      fs::remove_all(root_->path() / sub);
      fs::create_directories(root_->path() / sub);
    }
    fs::remove_all(data_dir());
    install("fake-xray", xray_file_name());
    install("fake-sing-box", singbox_file_name());
    site_ = CoreSite{install_dir() / "mirvel-service", data_dir()};
    env_.plan().clear();
  }

  static fs::path install_dir() { return root_->path() / "install"; }
  static fs::path records() { return root_->path() / "records"; }
  static fs::path data_dir() { return data_dir_; }

  static void install(const std::string& double_name, const std::string& as,
                      const fs::path& dir = install_dir()) {
    fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / double_name, dir / as,
                  fs::copy_options::overwrite_existing);
  }
  static void script(const std::string& core, const std::string& steps) {
    std::ofstream(records() / (core + ".script")) << steps;
  }
  static std::string record(const std::string& name) { return read_file(records() / name); }
  static bool has_record(const std::string& name) { return fs::exists(records() / name); }
  static uint32_t recorded_pid(const std::string& core, int start = 1) {
    return static_cast<uint32_t>(std::stoul(record(core + "-" + std::to_string(start) + ".pid")));
  }

  ConnectPlan proxy_plan() {
    ConnectPlan plan;
    plan.xray_config = xray_config({PROXY_SOCKS_PORT, PROXY_HTTP_PORT});
    plan.display_name = "Нидерланды";
    plan.channel_names = {"NL-1", "NL-2"};
    plan.proxy_only = true;
    return plan;
  }
  ConnectPlan tunnel_plan() {
    ConnectPlan plan;
    plan.xray_config = xray_config({TUNNEL_SOCKS_PORT});
    plan.display_name = "Германия";
    plan.channel_names = {"DE"};
    plan.singbox_config = "{\n  \"inbounds\": [\n    {\n      \"interface_name\": \"Mirvel-tun\"\n    }\n  ]\n}";
    return plan;
  }

  Result<CoreProcesses> start(const ConnectPlan& plan) { return start_core(env_, site_, plan); }
  bool port_accepts(uint16_t port) {
    return platform::probe_loopback_port(env_.network(), port, std::chrono::seconds(1));
  }

  static platform::testing::ScratchDir* root_;
  static fs::path data_dir_;
  CoreSite site_{Error("unset"), {}};
  platform::testing::TestEnv env_{platform::testing::relocated_environment(root_->path())};
};

platform::testing::ScratchDir* CoreProcessesTest::root_ = nullptr;
fs::path CoreProcessesTest::data_dir_;

TEST_F(CoreProcessesTest, ProxyOnlyRunHandsXrayItsConfigurationByteForByte) {
  ConnectPlan plan = proxy_plan();
  auto core = start(plan);
  ASSERT_TRUE(core.ok()) << core.error().joined();
  ASSERT_TRUE(eventually([] { return has_record("xray-1.ready"); })) << record("xray-1.argv");

  EXPECT_EQ(record("xray-1.config"), plan.xray_config);
  EXPECT_EQ(record("xray-1.argv"), (install_dir() / "xray").string() + "\nrun\n-c\nstdin:\n");
  EXPECT_TRUE(port_accepts(PROXY_SOCKS_PORT));
  EXPECT_TRUE(port_accepts(PROXY_HTTP_PORT));

  EXPECT_FALSE(core->singbox_child);
  EXPECT_EQ(core->display_name, "Нидерланды");
  EXPECT_EQ(core->channel_names, plan.channel_names);
  EXPECT_TRUE(core->proxy_only);
  EXPECT_EQ(core->port, PROXY_SOCKS_PORT);
  EXPECT_EQ(core->current->index.load(), -1);
  // Proxy-only mode leaves the tunnel's files alone.
  EXPECT_FALSE(fs::exists(data_dir() / "tunnel.json"));
  EXPECT_FALSE(fs::exists(data_dir() / "tunnel-diag.log"));
  EXPECT_FALSE(has_record("sing-box-1.start"));

  uint32_t pid = core->xray_child.pid();
  stop_core(std::move(*core));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(port_accepts(PROXY_SOCKS_PORT));
}

TEST_F(CoreProcessesTest, TunnelRunWritesTunnelJsonStartsSingBoxOnItAndRotatesItsLog) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "tunnel-diag.log") << "previous run\n";
  std::ofstream(data_dir() / "tunnel-diag.prev.log") << "the run before\n";
  std::ofstream(data_dir() / "tunnel.json") << "stale";
  fs::permissions(data_dir(), fs::perms::all);
  script("sing-box", "out:sing-box started;err:warn on stderr;raw:last line without LF");

  ConnectPlan plan = tunnel_plan();
  auto core = start(plan);
  ASSERT_TRUE(core.ok()) << core.error().joined();
  ASSERT_TRUE(eventually([] { return has_record("sing-box-1.ready"); }));
  ASSERT_TRUE(eventually([] { return has_record("xray-1.ready"); }));  // xray holds the socks port
  ASSERT_TRUE(core->singbox_child);

  fs::path tunnel_json = data_dir() / "tunnel.json";
  EXPECT_EQ(read_file(tunnel_json), *plan.singbox_config);
  EXPECT_EQ(record("sing-box-1.config"), *plan.singbox_config);
  EXPECT_EQ(record("sing-box-1.argv"), (install_dir() / "sing-box").string() + "\nrun\n-c\n" +
                                           tunnel_json.string() + "\n--disable-color\n");
  EXPECT_EQ(record("xray-1.config"), plan.xray_config);
  EXPECT_TRUE(port_accepts(TUNNEL_SOCKS_PORT));
  EXPECT_FALSE(fs::exists(data_dir() / "tunnel.json.tmp"));
  // Nobody but the service's user may change what sing-box is started on.
  EXPECT_EQ(fs::status(data_dir()).permissions() & (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);

  EXPECT_EQ(read_file(data_dir() / "tunnel-diag.prev.log"), "previous run\n");
  EXPECT_TRUE(eventually([&] {
    std::string log = read_file(data_dir() / "tunnel-diag.log");
    return log.find("sing-box started\n") != std::string::npos &&
           log.find("warn on stderr\n") != std::string::npos;
  })) << read_file(data_dir() / "tunnel-diag.log");

  uint32_t xray_pid = core->xray_child.pid(), singbox_pid = core->singbox_child->pid();
  stop_core(std::move(*core));
  EXPECT_FALSE(process_exists(xray_pid));
  EXPECT_FALSE(process_exists(singbox_pid));
  // The unfinished last line arrives with the end of the stream.
  EXPECT_TRUE(eventually([&] {
    return read_file(data_dir() / "tunnel-diag.log").find("last line without LF\n") != std::string::npos;
  }));
  // Outlives the run.
  EXPECT_EQ(read_file(tunnel_json), *plan.singbox_config);
}

// Alive: the process exists and is not a zombie, that is, it has not been killed yet.
bool running(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);  // a process gone mid-read is a failed read, not an exception
  auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

TEST_F(CoreProcessesTest, StopEndsSingBoxBeforeXray) {
  auto core = start(tunnel_plan());
  ASSERT_TRUE(core.ok()) << core.error().joined();
  uint32_t xray = core->xray_child.pid(), singbox = core->singbox_child->pid();
  std::atomic<bool> xray_first{false}, watching{true};
  std::thread watcher([&] {
    while (watching) {
      // xray looked at first: sing-box seen alive after that is alive past xray's end, where the
      // other order would take a sing-box that ended between the two looks for a late one.
      bool x = running(xray), sb = running(singbox);
      if (!x && sb) xray_first = true;
      if (!x && !sb) return;
    }
  });
  // The run owns xray's reader, sing-box's two copiers and the two exit watchers, and its end
  // joins them.
  EXPECT_EQ(core->output_threads.size(), 5u);
  kill_core_processes(*core);
  watching = false;
  watcher.join();
  EXPECT_FALSE(xray_first);
  EXPECT_TRUE(core->output_threads.empty());
}

TEST_F(CoreProcessesTest, FailedStartsNameTheirStepAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool tunnel;
    std::function<std::string()> error;
    bool xray_started;
  } cases[] = {
      {"xray missing", [] { fs::remove(install_dir() / "xray"); }, false,
       [] { return "рядом со службой нет xray: " + (install_dir() / "xray").string(); }, false},
      {"xray not executable",
       [] { fs::permissions(install_dir() / "xray", fs::perms::owner_read | fs::perms::owner_write); },
       false,
       [] {
         return "не удалось запустить " + (install_dir() / "xray").string() +
                ": Permission denied (os error 13)";
       },
       false},
      {"sing-box missing", [] { fs::remove(install_dir() / "sing-box"); }, true,
       [] { return "рядом со службой нет sing-box: " + (install_dir() / "sing-box").string(); },
       true},
      {"tunnel.json not writable",
       [] { fs::create_directories(data_dir() / "tunnel.json" / "in-the-way"); }, true,
       [] {
         return "не удалось записать " + (data_dir() / "tunnel.json").string() +
                ": Is a directory (os error 21)";
       },
       true},
      {"tunnel.json not replaced",
       [this] { env_.plan().fail_every(platform::testing::kFilesFacility, "replacement_commit"); }, true,
       [] {
         return "не удалось записать " + (data_dir() / "tunnel.json").string() +
                ": Input/output error (os error 5)";
       },
       true},
      {"data folder a link",
       [] {
         fs::create_directories(data_dir().parent_path());
         fs::create_directory_symlink(root_->path() / "other", data_dir());
       },
       true,
       [] {
         return "не удалось записать " + (data_dir() / "tunnel.json").string() + ": папка " +
                data_dir().string() + " - ссылка, писать в неё нельзя";
       },
       true},
      {"xray gone before its configuration",
       [] { script("xray", "exit-at-once:9"); }, false,
       [] { return std::string("не удалось передать конфиг ядру: Broken pipe (os error 32)"); }, true},
      // A configuration larger than the pipe's buffer to a core that never reads it: the start
      // fails at the deadline instead of holding the state lock forever.
      {"xray never reads its configuration",
       [this] {
         script("xray", "never-read");
         // Long enough for a sanitizer build of the double to claim its start on a busy machine.
         site_.config_write_timeout = std::chrono::seconds(2);
       },
       false, [] { return std::string("не удалось передать конфиг ядру: Connection timed out (os error 110)"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    ConnectPlan plan = c.tunnel ? tunnel_plan() : proxy_plan();
    plan.xray_config.append(256 << 10, ' ');  // more than a pipe holds
    auto core = start(plan);
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(core.error().joined(), c.error());
    EXPECT_EQ(has_record("xray-1.start"), c.xray_started);
    // Ended and waited for: not even a zombie is left. A core ended at its deadline before it
    // wrote its pid (a slow machine) has none to look at.
    if (c.xray_started && has_record("xray-1.pid")) {
      EXPECT_FALSE(process_exists(recorded_pid("xray")));
    }
    EXPECT_FALSE(has_record("sing-box-1.start"));
    EXPECT_TRUE(fs::is_empty(root_->path() / "other"));
  }
}

TEST_F(CoreProcessesTest, FloodingCoresAreDrainedAndTheirLogsStayBounded) {
  // 2 MB on every stream, with a line that is not UTF-8 ahead of xray's flood.
  script("xray", "out:[socks-in -> p0];out:\\xff\\xfe;flood:20000");
  script("sing-box", "flood:20000;eflood:20000");
  auto core = start(tunnel_plan());
  ASSERT_TRUE(core.ok()) << core.error().joined();
  EXPECT_TRUE(eventually([] { return has_record("xray-1.flood-done"); }));
  EXPECT_TRUE(eventually([] { return has_record("sing-box-1.flood-done"); }));
  EXPECT_EQ(core->current->index.load(), 0);
  EXPECT_LE(fs::file_size(data_dir() / "tunnel-diag.log"), 262144u + 100u);
}

TEST_F(CoreProcessesTest, PollRemovesARunWhenEitherCoreHasExited) {
  struct Case {
    const char* name;
    const char* xray_script;
    const char* singbox_script;
  } cases[] = {
      // Long enough that a loaded machine still polls both alive first.
      {"xray exits", "sleep:1500;exit:0", ""},
      {"sing-box exits", "", "sleep:1500;exit:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    script("xray", c.xray_script);
    script("sing-box", c.singbox_script);
    auto started = start(tunnel_plan());
    ASSERT_TRUE(started.ok()) << started.error().joined();
    std::optional<CoreProcesses> core(std::move(*started));
    uint32_t xray_pid = core->xray_child.pid(), singbox_pid = core->singbox_child->pid();
    poll_core(core);
    EXPECT_TRUE(core) << "both still run right after the start";
    EXPECT_TRUE(eventually([&] {
      poll_core(core);
      return !core;
    }));
    EXPECT_FALSE(process_exists(xray_pid));
    EXPECT_FALSE(process_exists(singbox_pid));
  }
  std::optional<CoreProcesses> none;
  poll_core(none);
  EXPECT_FALSE(none);
}

TEST_F(CoreProcessesTest, CurrentChannelFollowsXraysRoutingNotes) {
  script("xray", "out:2026/01/01 [Info] app/dispatcher: taking detour [socks-in -> p1] for x;"
                 "out:observatory error ping with p0");
  auto core = start(proxy_plan());
  ASSERT_TRUE(core.ok()) << core.error().joined();
  EXPECT_TRUE(eventually([&] { return core->current->index.load() == 1; }));
  EXPECT_TRUE(eventually([] {
    return read_file(data_dir() / "core-diag.log").find("observatory error ping with p0") !=
           std::string::npos;
  }));
  EXPECT_THAT(read_file(data_dir() / "core-diag.log"), HasSubstr("    p1 = NL-2\n"));
}

// The reader of xray's output marks a channel that keeps failing probes in the store the site
// names: the one the pipe server chooses channels by.
TEST_F(CoreProcessesTest, AChannelThatKeepsFailingProbesIsMarkedInTheSitesStore) {
  const std::string failure =
      "out:2026/01/01 [Warning] app/observatory: error ping https://www.google.com/gen_204 with p1";
  script("xray", failure + ";" + failure + ";" + failure);
  site_.channels = service_channel_store(env_);
  auto core = start(proxy_plan());
  ASSERT_TRUE(core.ok()) << core.error().joined();
  EXPECT_TRUE(eventually([&] { return site_.channels->failed_channels() == std::vector<std::string>{"NL-2"}; }));
}

TEST_F(CoreProcessesTest, AssigningANewRunEndsTheOneHeld) {
  // Two modes, two sets of ports, so two runs can stand side by side.
  auto first = start(tunnel_plan());
  auto second = start(proxy_plan());
  ASSERT_TRUE(first.ok() && second.ok());
  uint32_t old_xray = first->xray_child.pid(), old_singbox = first->singbox_child->pid();
  uint32_t new_xray = second->xray_child.pid();
  CoreProcesses held = std::move(*first);
  held = std::move(*second);
  EXPECT_FALSE(process_exists(old_xray));
  EXPECT_FALSE(process_exists(old_singbox));
  EXPECT_EQ(held.xray_child.pid(), new_xray);
  EXPECT_TRUE(process_exists(new_xray));
}

// Whoever holds a core port gets what is sent through it: the machine's traffic from sing-box,
// the person's browsing through the proxy settings.
TEST_F(CoreProcessesTest, ARunStartsOnlyOnPortsItsOwnXrayHolds) {
  struct Case {
    const char* name;
    bool tunnel;
    std::optional<uint16_t> held;  // by this test, before the start
    std::function<void(ConnectPlan&)> arrange;
    std::string error;
    bool xray_started;
    bool udp = false;  // the port held is the UDP side
  } cases[] = {
      {"tunnel port held", true, TUNNEL_SOCKS_PORT, {}, "порт 10820 занят другой программой", false},
      {"proxy SOCKS port held", false, PROXY_SOCKS_PORT, {}, "порт 10808 занят другой программой", false},
      {"proxy HTTP port held", false, PROXY_HTTP_PORT, {}, "порт 10809 занят другой программой", false},
      {"tunnel UDP port held", true, TUNNEL_SOCKS_PORT, {}, "порт 10820 (UDP) занят другой программой", false, true},
      {"proxy UDP port held", false, PROXY_SOCKS_PORT, {}, "порт 10808 (UDP) занят другой программой", false, true},
      {"xray opens no UDP side", true, {},
       [](ConnectPlan& plan) { plan.xray_config = xray_config({TUNNEL_SOCKS_PORT}, false); },
       "ядро не открыло порт 10820 (UDP) за 1 с", true},
      {"xray opens one port of two", false, {},
       [](ConnectPlan& plan) { plan.xray_config = xray_config({PROXY_SOCKS_PORT}); },
       "ядро не открыло порт 10809 за 1 с", true},
      {"xray exits without opening its port", true, {},
       [](ConnectPlan& plan) {
         plan.xray_config = "{}";
         script("xray", "exit:3");
       },
       "ядро завершилось, не открыв порт 10820", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    site_.ports_wait = std::chrono::seconds(1);
    std::optional<platform::testing::LoopbackListener> holder;
    if (c.held) {
      auto l = c.udp ? platform::testing::LoopbackListener::bind_udp(*c.held)
                     : platform::testing::LoopbackListener::open_at(*c.held);
      ASSERT_TRUE(l) << l.error().joined();
      holder.emplace(std::move(*l));
    }
    ConnectPlan plan = c.tunnel ? tunnel_plan() : proxy_plan();
    if (c.arrange) c.arrange(plan);
    auto core = start(plan);
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(core.error().joined(), c.error);
    // The supervisor tells a refusal for a held port apart from other failures.
    EXPECT_EQ(core.error().kind() == ErrorKind::in_use, c.held.has_value());
    EXPECT_EQ(has_record("xray-1.start"), c.xray_started) << "nothing is started on top of a held port";
    if (c.xray_started) {
      EXPECT_FALSE(process_exists(recorded_pid("xray")));
    }
    EXPECT_FALSE(has_record("sing-box-1.start"));
    EXPECT_FALSE(fs::exists(data_dir() / "tunnel.json"));
  }

  // Once the port is free again the same plan starts, and only on xray's own listener.
  SetUp();
  auto core = start(tunnel_plan());
  ASSERT_TRUE(core) << core.error().joined();
  auto owner = env_.network().loopback_listener(TUNNEL_SOCKS_PORT, core->xray_child.pid());
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->pid, core->xray_child.pid());
  auto udp_owner = env_.network().loopback_udp_socket(TUNNEL_SOCKS_PORT, core->xray_child.pid());
  ASSERT_TRUE(udp_owner && *udp_owner);
  EXPECT_EQ((*udp_owner)->pid, core->xray_child.pid());
}

// sing-box hands the machine's traffic to xray's port: once xray is gone, anybody who takes that
// port would get it. So sing-box ends as soon as xray does, before anyone is told, without a
// poll; the other way round only the exit is told.
TEST_F(CoreProcessesTest, SingBoxEndsTheMomentXrayDoes) {
  for (bool xray_dies : {true, false}) {
    SCOPED_TRACE(xray_dies ? "xray dies" : "sing-box dies");
    SetUp();
    auto exits = std::make_shared<CoreExits>();
    site_.exits = exits;
    auto core = start(tunnel_plan());
    ASSERT_TRUE(core.ok()) << core.error().joined();
    const uint32_t xray = core->xray_child.pid(), singbox = core->singbox_child->pid();
    ASSERT_TRUE(running(xray) && running(singbox));
    ASSERT_EQ(::kill(static_cast<pid_t>(xray_dies ? xray : singbox), SIGKILL), 0);
    const auto before = std::chrono::steady_clock::now();
    exits->wait({}, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60)) << "the exit is told";
    if (xray_dies) {
      EXPECT_FALSE(running(singbox)) << "already ended when the exit is told";
    } else {
      EXPECT_TRUE(running(xray)) << "xray's port is still its own";
    }
    // Nothing above polled: the run still holds both, and ending it goes as always.
    EXPECT_TRUE(core->singbox_child);
    stop_core(std::move(*core));
    EXPECT_FALSE(process_exists(xray));
    EXPECT_FALSE(process_exists(singbox));
  }
}

// Once xray is gone, whoever took one of its ports would be handed what is sent there: its exit
// watcher holds the run's ports before anyone hears of the end, in both modes.
TEST_F(CoreProcessesTest, AnXraysEndHoldsItsPortsBeforeItIsTold) {
  for (bool proxy_only : {true, false}) {
    SCOPED_TRACE(proxy_only ? "proxy mode" : "tunnel mode");
    SetUp();
    auto exits = std::make_shared<CoreExits>();
    site_.exits = exits;
    auto core = start(proxy_only ? proxy_plan() : tunnel_plan());
    ASSERT_TRUE(core.ok()) << core.error().joined();
    EXPECT_TRUE(core->ports_after_exit->held().empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(core->xray_child.pid()), SIGKILL), 0);
    ASSERT_TRUE(exits->wait({}, std::chrono::seconds(60)));
    EXPECT_EQ(core->ports_after_exit->held(), core_ports(proxy_only));
    for (const CorePort& port : core_ports(proxy_only)) {
      auto other = port.udp ? platform::testing::LoopbackListener::bind_udp(port.port)
                            : platform::testing::LoopbackListener::open_at(port.port);
      EXPECT_FALSE(other) << port_taken_text(port);
    }
    // Let go with the run, unless its owner takes them over.
    stop_core(std::move(*core));
    for (const CorePort& port : core_ports(proxy_only)) {
      auto again = env_.network().hold_loopback_port(port.port, port.udp);
      EXPECT_TRUE(again) << port_taken_text(port);
    }
  }
}

// The ports the service holds are its own, not another program's: a start lets them go just
// before xray opens them, and one that fails holds them again.
TEST_F(CoreProcessesTest, APortHeldByTheServiceIsLetGoForXrayAndHeldAgainWhenTheStartFails) {
  site_.ports_wait = std::chrono::seconds(1);
  CorePortHold held;
  held.hold(env_.network(), core_ports(true));
  ASSERT_EQ(held.held(), core_ports(true));

  ConnectPlan one_port = proxy_plan();
  one_port.xray_config = xray_config({PROXY_SOCKS_PORT});
  auto failed = start_core(env_, site_, one_port, held);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().joined(), "ядро не открыло порт 10809 за 1 с");
  EXPECT_EQ(held.held(), core_ports(true)) << "held again once xray had gone";

  auto core = start_core(env_, site_, proxy_plan(), held);
  ASSERT_TRUE(core.ok()) << core.error().joined();
  EXPECT_TRUE(held.held().empty());
  auto owner = env_.network().loopback_listener(PROXY_HTTP_PORT, core->xray_child.pid());
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->pid, core->xray_child.pid());
}

TEST_F(CoreProcessesTest, OrphansFromTheInstallFolderAreEndedAndForeignNamesakesLeftAlone) {
  install("fake-xray", "xray", root_->path() / "other");
  install("fake-xray", "XRAY", root_->path() / "other");
  auto start_direct = [this](const fs::path& program, std::vector<std::string> args) {
    bool xray = program.filename().string() != "sing-box";
    auto c = env_.processes().spawn(
        program, args,
        {xray ? platform::Stdio::pipe : platform::Stdio::null_device, platform::Stdio::null_device,
         platform::Stdio::null_device});
    EXPECT_TRUE(c.ok());
    if (auto in = c->take_stdin()) {
      EXPECT_TRUE(in->write_all("{}").ok());
    }
    return std::move(c).value();
  };
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "tunnel.json") << "{}";
  std::vector<std::string> xray_args(XRAY_ARGS.begin(), XRAY_ARGS.end());
  auto orphan_xray = start_direct(install_dir() / "xray", xray_args);
  auto orphan_singbox = start_direct(install_dir() / "sing-box", singbox_args(data_dir() / "tunnel.json"));
  auto foreign = start_direct(root_->path() / "other" / "xray", xray_args);
  auto foreign_caps = start_direct(root_->path() / "other" / "XRAY", xray_args);
  ASSERT_TRUE(eventually([] {
    return has_record("xray-3.ready") && has_record("sing-box-1.ready");
  }));

  auto found = find_processes_by_name(env_.processes(), {"xray"});
  for (uint32_t pid : {orphan_xray.pid(), foreign.pid(), foreign_caps.pid()}) {
    EXPECT_THAT(found, ::testing::Contains(pid));
  }
  EXPECT_THAT(found, ::testing::Not(::testing::Contains(orphan_singbox.pid())));

  EXPECT_EQ(kill_orphan_cores(env_.processes(), env_.files(), site_), 2u);
  for (auto* orphan : {&orphan_xray, &orphan_singbox}) {
    auto st = orphan->kill_and_wait();  // already killed: only reaped here
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, platform::killed_exit_status());
  }
  for (auto* left : {&foreign, &foreign_caps}) {
    auto st = left->try_wait();
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(*st) << "a namesake in another folder was ended";
  }
}

TEST_F(CoreProcessesTest, NoCoreFilesMeansNoOrphans) {
  fs::remove(install_dir() / "xray");
  fs::remove(install_dir() / "sing-box");
  EXPECT_EQ(kill_orphan_cores(env_.processes(), env_.files(), site_), 0u);
}

}  // namespace
}  // namespace mirvel::service
