// One connect road end to end: the real program with the real page under Xvfb, the API stand-in
// over HTTPS, and the real service with the test doubles of the cores. The person presses the
// power button; the page asks the stand-in for the servers, the service starts the cores, and
// the status on screen follows the service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/registry.h"
#include "harness/program_session.h"
#include "harness/whole_system.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"
#include "platform/testing/runs_as_root.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

std::string percent_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

nlohmann::json profile(const std::string& id, const std::string& name, const std::string& link) {
  return {{"id", id}, {"name", name}, {"link", link + "#" + percent_encoded(name)}};
}

// Servers on loopback, where nothing answers: the page's latency probe finds them unreachable
// at once and keeps their order, and nothing leaves the machine. The first lacks its Reality key,
// so the service leaves it out and builds the tunnel over the second.
nlohmann::json loopback_profiles() {
  return nlohmann::json::array({
      profile("fi-1", "🇫🇮 VLESS Reality 3 vk",
              "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:4431?security=reality&sni=vk.com&type=tcp"),
      profile("de-1", "🇩🇪 Trojan RelayRU", "trojan://pass@127.0.0.1:4432?sni=de2.example.net"),
  });
}

using platform::testing::read_file;

// A local user of another account who takes a loopback port: a child process that becomes
// `uid` before it makes the socket (the listener table names the socket's maker), binds
// 127.0.0.1:port and listens until the object ends.
class OtherAccountListener {
public:
  OtherAccountListener(uint16_t port, uid_t uid) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port may still be in the kernel's hands after its last holder died.
      int one = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      char ok = 1;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) ok = 0;
      if (::write(ready[1], &ok, 1) != 1 || !ok) ::_exit(4);
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    }
    ::close(ready[1]);
    char ok = 0;
    listening_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~OtherAccountListener() { stop(); }
  OtherAccountListener(const OtherAccountListener&) = delete;
  OtherAccountListener& operator=(const OtherAccountListener&) = delete;
  bool listening() const { return listening_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    listening_ = false;
  }

private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

constexpr std::string_view kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The system's environment of the person whose home the program runs in.
std::unique_ptr<platform::Env> person_env(const std::string& home) {
  platform::ProcessEnvironment variables;
  variables.set("HOME", home).set("XDG_CONFIG_HOME", home + "/config");
  return platform::make_system_env(variables);
}

// The person's own proxy settings, distinctive so that a restore that loses or reorders any of
// them shows: a proxy of their own (switched off, since the program's own requests follow the
// system proxy and nothing answers there), an override list, an unrelated value beside them, and
// variables of which only some of the program's six exist.
void seed_person_settings(const std::string& home) {
  auto env = person_env(home);
  auto& registry = env->registry();
  auto text = [](platform::RegistryKey& key, const char* name, const char* value, uint32_t type = platform::kRegSz) {
    auto data = platform::reg_sz_data(value);
    ASSERT_EQ(key.set_value(name, type, data), platform::kErrorSuccess) << name;
  };
  platform::RegistryKey internet;
  ASSERT_EQ(registry.open_key(platform::RegistryHive::current_user, kInternetSettings, platform::kKeyWrite, &internet),
            platform::kErrorSuccess);
  const uint8_t switched_off[4] = {0, 0, 0, 0};
  ASSERT_EQ(internet.set_value("ProxyEnable", platform::kRegDword, switched_off), platform::kErrorSuccess);
  text(internet, "ProxyServer", "corp-proxy.example:3128");
  text(internet, "AutoConfigURL", "http://wpad.corp.example/wpad.dat");
  text(internet, "ProxyOverride", "*.corp.example;<local>");
  platform::RegistryKey environment;
  ASSERT_EQ(registry.open_key(platform::RegistryHive::current_user, "Environment", platform::kKeyWrite, &environment),
            platform::kErrorSuccess);
  text(environment, "Path", "%USERPROFILE%\\bin", platform::kRegExpandSz);
  text(environment, "HTTP_PROXY", "http://corp-proxy.example:3128");
  text(environment, "no_proxy", ".corp.example");
}

// Every key file of the person's registry stand-in, by name.
std::map<std::string, std::string> registry_files(const std::string& home) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home + "/config/mirvel-registry", ec)) {
    if (entry.path().extension() == ".key") files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

std::string registry_text(const std::string& home, std::string_view key_path, const char* name) {
  auto env = person_env(home);
  platform::RegistryKey key;
  if (env->registry().open_key(platform::RegistryHive::current_user, key_path, platform::kKeyRead, &key) !=
      platform::kErrorSuccess) {
    return "<no key>";
  }
  uint8_t data[2048];
  uint32_t size = sizeof data;
  if (key.query_value(name, nullptr, data, &size) != platform::kErrorSuccess) return "<no value>";
  return platform::reg_sz_text(std::span<const uint8_t>(data, size));
}

// The connect road over the loopback servers.
class ConnectRoad : public WholeSystem {
protected:
  ConnectRoad() : WholeSystem(loopback_profiles()) {}

  // Starts the program (again); waits for the status `first_status` begins with, and signs in
  // when the page asks for it.
  void start_program(const std::string& first_status = "Не подключено") {
    WholeSystem::start_program();
    ASSERT_EQ(wait_for_status_text(first_status, 60s).rfind(first_status, 0), 0u) << status_text();
    if (page("document.querySelector('#cta-login') !== null") == true) {
      ASSERT_TRUE(sign_in_with_email_code(*program_, kEmail, kCode));
    }
  }

  // The protection state in the rail, which every tab shows.
  std::string rail_text() {
    auto v = page("document.querySelector('#rail-state')?.textContent");
    return v.is_string() ? v.get<std::string>() : "<none>";
  }

  void press_power() { click("#power"); }

  static constexpr const char* kOurProxyServer = "http=127.0.0.1:10809;https=127.0.0.1:10809";
  std::string proxy_server() { return registry_text(service_.home(), kInternetSettings, "ProxyServer"); }

  // The person's own settings seeded, then connected in proxy-only mode; the registry's files as
  // they were before.
  std::map<std::string, std::string> connect_over_the_system_proxy() {
    seed_person_settings(service_.home());
    auto before = registry_files(service_.home());
    start_program();
    choose_mode("proxy");
    press_power();
    EXPECT_THAT(wait_for_status_text("Защищено"), MatchesRegex("Защищено · 0:0[0-9]"));
    EXPECT_EQ(proxy_server(), kOurProxyServer);
    return before;
  }

  // Whether the person's settings are back as `before` within a few seconds.
  bool settings_back(const std::map<std::string, std::string>& before) {
    return platform::testing::eventually([&] { return registry_files(service_.home()) == before; }, 5s);
  }

  void choose_mode(const std::string& mode) {
    const std::string item = "#mode .mode__item[data-mode=" + mode + "]";
    click(item);
    ASSERT_EQ(program_->wait_for("document.querySelector('" + item + "').classList.contains('mode__item--active')", 10s),
              true);
  }
};

TEST_F(ConnectRoad, PowerButtonConnectsAndDisconnectsInTunnelMode) {
  start_program();
  shoot("e2e-connect-tunnel-ready");

  press_power();
  EXPECT_THAT(wait_for_status_text("Защищено"), MatchesRegex("Защищено · 0:0[0-9]"));
  EXPECT_EQ(rail_text(), "Защищено");
  auto connected = service_.call({{"cmd", "status"}});
  EXPECT_EQ(connected.value("state", ""), "connected") << connected.dump();
  EXPECT_FALSE(connected.contains("proxy_port")) << connected.dump();
  // Two servers and no country chosen: the service names the tunnel after neither.
  EXPECT_EQ(connected.value("node", ""), "Автовыбор");
  EXPECT_EQ(program_->eval("return document.querySelector('#power').classList.contains('power--on');")["value"], true);
  // Tunnel mode runs both cores, and xray got the loopback servers the stand-in handed out.
  EXPECT_TRUE(fs::exists(service_.records() + "/sing-box-1.ready"));
  EXPECT_NE(read_file(service_.records() + "/xray-1.config").find("127.0.0.1"), std::string::npos);
  shoot("e2e-connect-tunnel-protected");

  press_power();
  EXPECT_EQ(wait_for_status_text("Не подключено"), "Не подключено");
  EXPECT_EQ(service_.state(), "disconnected");
  EXPECT_EQ(program_->eval("return document.querySelector('#power').classList.contains('power--on');")["value"], false);
  shoot("e2e-connect-tunnel-disconnected");
  quit();
}

TEST_F(ConnectRoad, ProxyOnlyPointsTheSystemAtTheLocalProxyAndRestoresThePersonsSettings) {
  seed_person_settings(service_.home());
  const auto before = registry_files(service_.home());
  ASSERT_EQ(before.size(), 2u);
  start_program();
  choose_mode("proxy");

  press_power();
  EXPECT_THAT(wait_for_status_text("Защищено"), MatchesRegex("Защищено · 0:0[0-9]"));
  auto connected = service_.call({{"cmd", "status"}});
  EXPECT_EQ(connected.value("state", ""), "connected") << connected.dump();
  EXPECT_EQ(connected.value("proxy_port", 0), 10809) << connected.dump();
  // Only xray runs in this mode.
  EXPECT_TRUE(fs::exists(service_.records() + "/xray-1.ready"));
  EXPECT_FALSE(fs::exists(service_.records() + "/sing-box-1.argv"));
  // The page's set_system_proxy ran after the connect answer; the registry stand-in shows it.
  auto proxy_server = [&] { return registry_text(service_.home(), kInternetSettings, "ProxyServer"); };
  EXPECT_EQ(proxy_server(), "http=127.0.0.1:10809;https=127.0.0.1:10809");
  EXPECT_EQ(registry_text(service_.home(), "Environment", "HTTP_PROXY"), "http://127.0.0.1:10809");
  EXPECT_NE(registry_files(service_.home()), before);
  shoot("e2e-connect-proxy-protected");

  press_power();
  EXPECT_EQ(wait_for_status_text("Не подключено"), "Не подключено");
  EXPECT_EQ(service_.state(), "disconnected");
  // The restore follows the disconnect answer; the files come back byte for byte.
  EXPECT_TRUE(settings_back(before));
  EXPECT_EQ(registry_files(service_.home()), before);
  shoot("e2e-connect-proxy-disconnected");
  quit();
}

// The proxy core dies in proxy-only mode and another account races for its port at once: the
// service holds the port itself until it restarts the core, so the stranger never has it; the page
// gives the person's settings back while the tunnel is not connected and sets the proxy again
// once the service has the core back.
TEST_F(ConnectRoad, ADeadCoresPortIsNoOtherAccountsWhileTheServiceRestartsTheCore) {
  if (!platform::testing::runs_as_root()) GTEST_SKIP() << "needs root to listen under another uid";
  const auto before = connect_over_the_system_proxy();
  ASSERT_EQ(proxy_server(), kOurProxyServer);

  const int xray = std::stoi(read_file(service_.records() + "/xray-1.pid"));
  ASSERT_EQ(::kill(xray, SIGKILL), 0);
  // Well inside the second the service waits before the restart, whose own start the owner
  // check covers.
  std::optional<OtherAccountListener> stranger;
  EXPECT_TRUE(platform::testing::nothing_happens_for(300ms, [&] {
    stranger.emplace(10809, 65534);
    return stranger->listening();
  })) << "the other account took 10809 from the service";
  stranger.reset();

  // Given back while the service restarts the core, byte for byte, and set again once it is back.
  EXPECT_TRUE(settings_back(before));
  auto back = service_.wait_for_status([](const nlohmann::json& s) { return s.value("state", "") == "connected"; }, 40s);
  ASSERT_EQ(back.value("state", ""), "connected") << back.dump();
  EXPECT_TRUE(fs::exists(service_.records() + "/xray-2.argv"));
  EXPECT_TRUE(platform::testing::eventually([&] { return proxy_server() == kOurProxyServer; }, 5s)) << proxy_server();
  EXPECT_EQ(registry_text(service_.home(), "Environment", "HTTP_PROXY"), "http://127.0.0.1:10809");

  // The person's disconnect gives everything back as before.
  EXPECT_THAT(wait_for_status_text("Защищено"), MatchesRegex("Защищено · [0-9]+:[0-9]+"));
  press_power();
  EXPECT_EQ(wait_for_status_text("Не подключено"), "Не подключено");
  EXPECT_TRUE(settings_back(before));
  const std::string log = app_log();
  EXPECT_NE(log.find("прокси Windows: туннель не подключён"), std::string::npos) << log;
  quit();
}

TEST_F(ConnectRoad, ACoreThatKeepsDyingEndsInTheServicesErrorText) {
  // Every xray start comes up, then dies a moment later: the supervisor restarts it three
  // times and then gives up.
  std::ofstream(service_.records() + "/xray.script") << "sleep:300;exit:1";
  start_program();
  press_power();
  // Between a death and the restart the service reports "connecting", and so does the page.
  EXPECT_EQ(wait_for_status_text("Подключение…", 30s), "Подключение…");
  shoot("e2e-connect-core-restarting");
  const std::string give_up = "Не удалось поднять туннель. Проверьте, не занят ли сетевой адаптер другим VPN.";
  EXPECT_EQ(wait_for_status_text(give_up, 50s), give_up);
  auto reply = service_.call({{"cmd", "status"}});
  EXPECT_EQ(reply.value("state", ""), "error") << reply.dump();
  EXPECT_EQ(reply.value("code", ""), "core_start_failed") << reply.dump();
  EXPECT_EQ(reply.value("message", ""), give_up);
  EXPECT_TRUE(fs::exists(service_.records() + "/xray-4.argv")) << "the first start and three restarts";
  EXPECT_FALSE(fs::exists(service_.records() + "/xray-5.argv"));
  EXPECT_EQ(program_->eval("return document.querySelector('#stage-rest .status').classList.contains('status--error');")["value"],
            true);
  // The whole sentence is on screen, not cut at the window's edge.
  EXPECT_EQ(program_->eval("const s = document.querySelector('#stage-rest .status'); "
                           "return s.scrollWidth <= s.clientWidth && s.getBoundingClientRect().right <= innerWidth;")["value"],
            true);
  shoot("e2e-connect-core-gave-up");
  quit();
}

TEST_F(ConnectRoad, TheNextStartRepairsTheProxyOfAProgramKilledInProxyOnlyModeAndThePageSetsItAgain) {
  const auto before = connect_over_the_system_proxy();
  ASSERT_EQ(proxy_server(), kOurProxyServer);
  shoot("e2e-connect-killed-before");

  EXPECT_EQ(program_->kill_now(), shell_status(platform::killed_exit_status()));
  // Nothing ran the restore: the system still points at the local proxy.
  EXPECT_NE(registry_files(service_.home()), before);

  // The service kept the tunnel; the start-up puts the person's settings back, and the page, which
  // finds the tunnel up in proxy-only mode, points the system at the service's core again rather
  // than showing it protected with the browser going out directly. (Not signed in: the page's
  // own requests would now go through the cores' doubles, which carry nothing.)
  WholeSystem::start_program();
  EXPECT_EQ(wait_for_status_text("Защищено", 60s).rfind("Защищено", 0), 0u) << status_text();
  EXPECT_TRUE(platform::testing::eventually([&] { return proxy_server() == kOurProxyServer; }, 10s)) << proxy_server();
  shoot("e2e-connect-killed-next-start");

  // What the page set again keeps the person's own settings: with the tunnel down, the next
  // start's repair brings exactly them back.
  EXPECT_EQ(program_->kill_now(), shell_status(platform::killed_exit_status()));
  EXPECT_EQ(service_.call({{"cmd", "disconnect"}}), nlohmann::json({{"state", "disconnected"}}));
  WholeSystem::start_program();
  EXPECT_EQ(wait_for_status_text("Не подключено", 60s).rfind("Не подключено", 0), 0u) << status_text();
  EXPECT_EQ(registry_files(service_.home()), before);
  EXPECT_EQ(program_->kill_now(), shell_status(platform::killed_exit_status()));
}

}  // namespace
}  // namespace mirvel::testing
