#pragma once
// The system proxy's tests: a registry to look into, the person's own settings, a loopback port
// and the fixture over the in-memory registry.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "desktop/system_proxy.h"
#include "desktop/tests/desktop_test_root.h"
#include "platform/registry.h"
#include "platform/testing/loopback_listener.h"
#include "platform/testing/test_env.h"
#include "platform/testing/under_wine.h"

namespace mirvel::desktop::proxy_test {

namespace fs = std::filesystem;
using namespace platform;

constexpr std::string_view kInternet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kEnv = "Environment";
inline const std::string kInternetEvent = "HKCU\\" + std::string(kInternet);

// A loopback TCP port: listening (connects succeed) or bound by no one (refused).
class LoopbackPort {
public:
  explicit LoopbackPort(bool listening) {
    if (listening) {
      auto l = platform::testing::LoopbackListener::open();
      EXPECT_TRUE(l.ok()) << l.error().joined();
      if (!l) return;
      port_ = l->port();
      listener_.emplace(std::move(*l));
    } else {
      auto closed = platform::testing::LoopbackListener::closed_endpoint();
      EXPECT_TRUE(closed.ok()) << closed.error().joined();
      if (closed) port_ = closed->port;
    }
  }
  uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

private:
  std::optional<platform::testing::LoopbackListener> listener_;
  uint16_t port_ = 0;
};

// The registry the helpers below read and write, around the faults: the running test's.
inline Registry* g_registry = nullptr;

using Stored = std::optional<std::pair<uint32_t, std::vector<uint8_t>>>;

inline Stored stored(std::string_view key_path, std::string_view name) {
  RegistryKey key;
  EXPECT_EQ(g_registry->open_key(RegistryHive::current_user, key_path, kKeyRead, &key), kErrorSuccess);
  uint32_t type = 0, size = 0;
  if (key.query_value(name, &type, nullptr, &size) != kErrorSuccess) return std::nullopt;
  std::vector<uint8_t> data(size);
  EXPECT_EQ(key.query_value(name, nullptr, data.data(), &size), kErrorSuccess);
  return std::pair(type, data);
}

inline std::optional<std::string> text_of(std::string_view key_path, std::string_view name) {
  Stored s = stored(key_path, name);
  if (!s) return std::nullopt;
  return reg_sz_text(s->second);
}

inline void put(std::string_view key_path, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  RegistryKey key;
  ASSERT_EQ(g_registry->open_key(RegistryHive::current_user, key_path, kKeyWrite, &key), kErrorSuccess);
  ASSERT_EQ(key.set_value(name, type, data), kErrorSuccess);
}
inline void put_text(std::string_view key_path, std::string_view name, std::string_view text) {
  put(key_path, name, kRegSz, reg_sz_data(text));
}
inline void put_enable(uint32_t v) {
  put(kInternet, "ProxyEnable", kRegDword,
      {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// Every value these operations may touch, with its type and bytes.
inline std::map<std::string, Stored> snapshot() {
  std::map<std::string, Stored> out;
  for (auto name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) out[name] = stored(kInternet, name);
  for (auto name : USER_PROXY_VARIABLES) out[std::string(name)] = stored(kEnv, name);
  return out;
}

// Longer than the fixed buffers of 2048 and 4096 bytes would hold.
inline const std::string kLongBypass = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "host" + std::to_string(i) + ".corp.example;";
  return s + "<local>";
}();
inline const std::string kLongNoProxy(5000, 'n');

inline void seed_user_settings() {
  put_enable(1);
  put_text(kInternet, "ProxyServer", "corp-proxy:8080");
  put_text(kInternet, "ProxyOverride", kLongBypass);
  put_text(kEnv, "HTTP_PROXY", "http://corp-proxy:3128");
  put_text(kEnv, "no_proxy", kLongNoProxy);
}

// Wine's table of TCP listeners names no owning process, so no listener could be told from
// another person's there and every set would be refused: under wine a listener of the system's
// whose owner is not named is taken as this process's own. What the fake network answers is
// passed on unchanged.
class WineListenerOwners : public Network {
public:
  WineListenerOwners(Network& target, Processes& processes) : target_(target), processes_(processes) {}
  std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port) override {
    return target_.resolve(host, port);
  }
  bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) override {
    return target_.connect_and_close(to, timeout);
  }
  Result<std::optional<ListenerOwner>> loopback_listener(std::uint16_t port,
                                                         std::optional<std::uint32_t> look_first) override {
    auto owner = target_.loopback_listener(port, look_first);
    // Wine builds the table from the host's /proc/net/tcp, whose reader can miss an entry while
    // other programs open and close sockets (the tests run side by side); Windows' table is one
    // snapshot. A listener that answered a moment ago is looked for again a few times.
    for (int again = 0; again < 3 && !fake_taken_ && platform::testing::runs_under_wine() && (!owner || !*owner);
         ++again) {
      owner = target_.loopback_listener(port, look_first);
    }
    if (fake_taken_ || !platform::testing::runs_under_wine() || !owner || !*owner || (*owner)->pid) return owner;
    return std::optional<ListenerOwner>(ListenerOwner{ListenerOwner::Account::own, processes_.current_process_id()});
  }
  Result<std::optional<ListenerOwner>> loopback_udp_socket(std::uint16_t port,
                                                           std::optional<std::uint32_t> look_first) override {
    return target_.loopback_udp_socket(port, look_first);
  }
  Result<std::unique_ptr<HeldPort>> hold_loopback_port(std::uint16_t port, bool udp) override {
    return target_.hold_loopback_port(port, udp);
  }
  void fake_taken() { fake_taken_ = true; }

private:
  Network& target_;
  Processes& processes_;
  bool fake_taken_ = false;
};

struct ProxyTestEnvBase {
  explicit ProxyTestEnvBase(const ProcessEnvironment& environment) : test_env_(environment) {}
  platform::testing::TestEnv test_env_;
};

// The test environment with the network above, and the test environment's own handles.
class ProxyTestEnv : private ProxyTestEnvBase, public EnvWrapper {
public:
  // Cast, or EnvWrapper's copy would take the test environment's own target past its faults.
  explicit ProxyTestEnv(const ProcessEnvironment& environment)
      : ProxyTestEnvBase(environment), EnvWrapper(static_cast<Env&>(test_env_)),
        network_(test_env_.network(), test_env_.processes()) {}
  Network& network() override { return network_; }

  platform::testing::FakeClock& fake_clock() { return test_env_.fake_clock(); }
  platform::testing::FakeNetwork& fake_network() {
    network_.fake_taken();
    return test_env_.fake_network();
  }
  platform::testing::FaultPlan& plan() { return test_env_.plan(); }
  platform::testing::MemoryRegistry& memory_registry() { return test_env_.memory_registry(); }
  platform::testing::FaultyRegistry& registry_faults() { return test_env_.registry_faults(); }

private:
  WineListenerOwners network_;
};

class SystemProxyTest : public ::testing::Test {
protected:
  void SetUp() override {
    env_.fake_clock().set_sleeps_advance(true);
    g_registry = &memory();
  }
  void TearDown() override {
    g_registry = nullptr;
    EXPECT_EQ(memory().open_key_count(), 0) << "a key was left open";
  }

  platform::testing::MemoryRegistry& memory() { return env_.memory_registry(); }
  platform::testing::FaultyRegistry& faults() { return env_.registry_faults(); }

  fs::path stash_file() const { return root_.config() / "Mirvel/proxy-before.json"; }

  // app.log without the time stamps.
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(root_.config() / "Mirvel/app.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }

  ScratchRoot root_;
  ProxyTestEnv env_{root_.environment()};
  LoopbackPort proxy_{true};
};

}  // namespace mirvel::desktop::proxy_test
