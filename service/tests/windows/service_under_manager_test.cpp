// The real service under Windows' own service manager: installed from a folder of its own with the
// cores' test doubles beside it under the cores' file names, driven through its verbs, pipe-call
// and scm-control as a person or the desktop program would, and through desktop-call as the page would.
//
// The manager starts every service with one environment of its own, so the service cannot be
// moved into a scratch root (MIRVEL_ROOT): it keeps the machine's data folder and pipe name, the
// tests run one at a time, and the doubles record into "records" beside themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/build_identity.h"
#include "core/release_signature.h"
#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_environment.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/testing/eventually.h"
#include "platform/testing/leftover_processes.h"
#include "platform/testing/program_outcome.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/test_signing.h"
#include "platform/testing/under_wine.h"
#include "service/core_programs.h"
#include "service/self_update.h"
#include "service/service_registration.h"
#include "service/tests/windows/registered_service.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::scm;
using platform::testing::eventually;
using platform::testing::read_file;
using platform::testing::run_program;
using testing::ProcessWatch;

// Tunnel mode, so that both cores run.
const std::string kConnect =
    R"({"cmd":"connect","proxy_only":false,"country":"Test","nodes":[{"id":"1","address":"127.0.0.1",)"
    R"("port":443,"remark":"Node 1","raw":"trojan://x","protocol":{"Trojan":{"password":"pw","sni":"s"}}}]})";
const std::string kStatus = R"({"cmd":"status"})";

// The page's connect in proxy-only mode, and the answers the desktop program gives it.
const std::string kDesktopConnect =
    R"({"subscription":"trojan://pw@127.0.0.1:443?sni=s#Test","country":"Test","proxyOnly":true,)"
    R"("bypassApps":[],"sites":[],"onlyListed":false})";
const nlohmann::json kDesktopConnected = {{"state", "connected"}, {"node", "Test"}, {"proxy_port", 10809}};
const nlohmann::json kDisconnected = {{"state", "disconnected"}};

// The programs' standard streams are in Windows' text mode: a line ends in CR LF.
std::string line(std::string_view text) { return std::string(text) + "\r\n"; }

// What the desktop program changes for the system proxy, as the current person's registry has it;
// a missing text reads as empty, a missing ProxyEnable as 0.
struct ProxySettings {
  uint32_t enable = 0;
  std::string server, bypass;
  std::optional<std::string> http_proxy;
  bool operator==(const ProxySettings&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ProxySettings& p) {
  return os << "{" << p.enable << ", \"" << p.server << "\", \"" << p.bypass << "\", "
            << (p.http_proxy ? "\"" + *p.http_proxy + "\"" : std::string("none")) << "}";
}

std::optional<std::string> registry_text(const platform::RegistryKey& key, std::string_view name) {
  uint32_t size = 0;
  if (key.query_value(name, nullptr, nullptr, &size) != platform::kErrorSuccess) return std::nullopt;
  std::vector<uint8_t> data(size);
  if (key.query_value(name, nullptr, data.data(), &size) != platform::kErrorSuccess) return std::nullopt;
  data.resize(size);
  return platform::reg_sz_text(data);
}

ProxySettings proxy_settings(platform::Registry& registry) {
  ProxySettings p;
  platform::RegistryKey internet;
  if (registry.open_key(platform::RegistryHive::current_user,
                        "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", platform::kKeyRead,
                        &internet) == platform::kErrorSuccess) {
    uint8_t b[4] = {0, 0, 0, 0};
    uint32_t size = sizeof b;
    if (internet.query_value("ProxyEnable", nullptr, b, &size) == platform::kErrorSuccess) {
      p.enable = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    p.server = registry_text(internet, "ProxyServer").value_or("");
    p.bypass = registry_text(internet, "ProxyOverride").value_or("");
  }
  platform::RegistryKey environment;
  if (registry.open_key(platform::RegistryHive::current_user, "Environment", platform::kKeyRead, &environment) ==
      platform::kErrorSuccess) {
    p.http_proxy = registry_text(environment, "HTTP_PROXY");
  }
  return p;
}

class ServiceUnderManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    env_ = platform::make_system_env(platform::ProcessEnvironment::of_this_process());
    if (!platform::ProcessEnvironment::of_this_process().value("MIRVEL_ROOT").empty()) {
      GTEST_SKIP() << "the manager's service would not see this process's MIRVEL_ROOT";
    }
    data_ = env_->paths().machine_data_dir();
    remove_service();  // left by a run that ended half-way
    std::error_code ec;
    had_data_ = fs::exists(data_, ec);
    if (had_data_) {
      // Under wine the prefix is the build's own; a real machine's data is not ours to remove.
      if (!platform::testing::runs_under_wine()) GTEST_SKIP() << "this machine has Mirvel's data: " << data_;
      fs::remove_all(data_, ec);
      had_data_ = false;
    }
    install_ = scratch_.dir() / "install dir";
    records_ = install_ / "records";
    fs::create_directories(records_);
    fs::copy_file(bin_ / platform::exe_file_name("mirvel-service"), service_exe());
    fs::copy_file(bin_ / platform::exe_file_name("fake-xray"), install_ / xray_file_name());
    fs::copy_file(bin_ / platform::exe_file_name("fake-sing-box"), install_ / singbox_file_name());
    installed_ = true;
  }

  void TearDown() override {
    if (!installed_) return;
    remove_service();
    platform::testing::kill_processes_under(env_->processes(), scratch_.dir());
    std::error_code ec;
    if (!had_data_) fs::remove_all(data_, ec);
  }

  // Stops and deletes the service, as a failed test leaves it, without its own verbs.
  void remove_service() {
    auto& m = env_->service_manager();
    auto mgr = m.open_manager(kManagerConnect);
    if (!mgr) return;
    auto s = m.open_service(*mgr, kServiceName, kServiceStop | kServiceQueryStatus | kServiceDelete);
    if (!s) return;
    (void)m.control_service(*s, kControlStop);
    eventually([&] { return state() == kStateStopped; });
    (void)m.delete_service(*s);
  }

  platform::ServiceStatusProcess status() {
    auto& m = env_->service_manager();
    auto mgr = m.open_manager(kManagerConnect);
    if (!mgr) return {};
    auto s = m.open_service(*mgr, kServiceName, kServiceQueryStatus);
    if (!s) return {};
    auto st = m.query_status(*s);
    return st ? *st : platform::ServiceStatusProcess{};
  }
  uint32_t state() { return status().current_state; }

  fs::path service_exe() const { return install_ / platform::exe_file_name("mirvel-service"); }
  fs::path tool(const char* name) const { return bin_ / platform::exe_file_name(name); }

  void start_service() {
    auto installed = run_program(service_exe(), {"install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_TRUE(eventually([&] { return state() == kStateRunning; }));
    ASSERT_TRUE(answers());
  }

  // The manager reports the service running before its start-up has made the pipe, so the first
  // request after a start waits for the pipe to answer.
  bool answers() {
    return eventually([&] { return call(kStatus).rfind("<exit", 0) != 0; });
  }

  // One of the page's commands through desktop-call: its answer as JSON (a failure's is a bare
  // string), or nothing when the tool did not answer.
  nlohmann::json desktop_call(const std::vector<std::string>& args, bool* failed = nullptr) {
    auto r = run_program(tool("desktop-call"), args);
    if (failed) *failed = r.code == 1;
    if (r.code != 0 && r.code != 1) {
      ADD_FAILURE() << "desktop-call " << args.front() << ": exit " << r.code << ": " << r.err;
      return nullptr;
    }
    EXPECT_TRUE(r.out.ends_with("\r\n")) << r.out;
    auto answer = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << r.out;
    return answer;
  }

  // One request through pipe-call; its reply line, or its exit code and error output.
  std::string call(const std::string& line) {
    auto r = run_program(tool("pipe-call"), {line});
    return r.code == 0 ? r.out : "<exit " + std::to_string(r.code) + ": " + r.err + ">";
  }

  // A double's process, by the id it recorded at the start numbered `start`.
  std::optional<ProcessWatch> watch_core(const std::string& core, int start = 1) {
    const fs::path pid_file = records_ / (core + "-" + std::to_string(start) + ".pid");
    if (!eventually([&] { return fs::exists(pid_file); })) return std::nullopt;
    auto w = ProcessWatch::open(static_cast<uint32_t>(std::stoul(read_file(pid_file))));
    if (!w) return std::nullopt;
    return std::move(*w);
  }

  // `file` with the build's development key's signature as `program` of `version` appended.
  void sign(const fs::path& file, const std::string& program, const std::string& version) {
    auto key = mirvel::testing::build_signing_key();
    ASSERT_TRUE(key.has_value());
    const std::string signed_bytes =
        mirvel::testing::signed_program(read_file(file), read_file(*key), ReleaseSubject{program, version});
    std::ofstream(file, std::ios::binary | std::ios::trunc) << signed_bytes;
  }

  std::string digest(const fs::path& file) {
    auto d = file_sha256(env_->files(), file);
    return d ? *d : std::string("<unreadable>");
  }

  const fs::path bin_ = MIRVEL_TEST_BIN_DIR;
  platform::ScratchRoot scratch_;
  std::unique_ptr<platform::Env> env_;
  fs::path data_, install_, records_;
  bool had_data_ = true;
  bool installed_ = false;
};

TEST_F(ServiceUnderManagerTest, InstallRegistersAndStartsItUninstallRemovesIt) {
  auto installed = run_program(service_exe(), {"install"});
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, line("служба MirvelService установлена и запущена"));
  ASSERT_TRUE(eventually([&] { return state() == kStateRunning; }));
  ASSERT_TRUE(answers());
  EXPECT_EQ(status().controls_accepted, kAcceptStop | kAcceptShutdown);

  auto registered = testing::registered_service(kServiceName);
  ASSERT_TRUE(registered.ok()) << registered.error().joined();
  EXPECT_EQ(registered->service_type, kOwnProcessType);
  EXPECT_EQ(registered->start_type, kAutoStart);
  EXPECT_EQ(registered->error_control, kErrorControlNormal);
  // The folder's blank makes the command line quoted.
  EXPECT_EQ(registered->binary_path, "\"" + service_exe().string() + "\"");
  EXPECT_EQ(registered->display_name, "Mirvel VPN");
  EXPECT_EQ(registered->account, "LocalSystem");
  EXPECT_EQ(registered->description, kServiceDescription);
  if (registered->failure_actions || !platform::testing::runs_under_wine()) {
    EXPECT_EQ(registered->failure_actions, 0u);
    EXPECT_EQ(registered->failure_command, "");
  }  // else wine's manager does not answer for recovery actions

  EXPECT_EQ(call(kStatus), line(R"({"state":"disconnected"})"));
  // The manager gives the service no standard error: its log is in the data folder.
  const fs::path log = data_ / "service.log";
  EXPECT_TRUE(eventually([&] { return read_file(log).find("запуск: поток надзора запущен\n") != std::string::npos; }))
      << read_file(log);
  EXPECT_NE(read_file(log).find(" запуск: служба работает\n"), std::string::npos) << read_file(log);
  // A request line goes over as UTF-8, whatever the code page of the command line.
  const std::string unknown = call(R"({"cmd":"статус"})");
  EXPECT_NE(unknown.find("unknown variant `статус`"), std::string::npos) << unknown;

  // A second install leaves the running process alone.
  const uint32_t pid = status().process_id;
  auto service_process = ProcessWatch::open(pid);
  ASSERT_TRUE(service_process.ok()) << service_process.error().joined();
  auto again = run_program(service_exe(), {"install", "extra"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(status().process_id, pid);

  // Uninstall of the running service stops it first.
  auto removed = run_program(service_exe(), {"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, line("служба MirvelService удалена"));
  EXPECT_TRUE(service_process->wait_ms(30'000));
  auto& m = env_->service_manager();
  auto mgr = m.open_manager(kManagerConnect);
  ASSERT_TRUE(mgr.ok());
  auto gone = m.open_service(*mgr, kServiceName, kServiceQueryStatus);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(platform::os_error_code(gone.error()), static_cast<int>(kServiceDoesNotExist));
  auto missing = run_program(service_exe(), {"uninstall"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind(line("Error: служба не найдена"), 0), 0u) << missing.err;
}

TEST_F(ServiceUnderManagerTest, ConnectFeedsTheCoresAndAManagerStopEndsSingBoxFirst) {
  auto installed = run_program(service_exe(), {"install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_TRUE(eventually([&] { return state() == kStateRunning; }));
  ASSERT_TRUE(answers());

  EXPECT_EQ(call(kConnect), line(R"({"state":"connected","node":"Node 1"})"));
  auto xray = watch_core("xray");
  auto singbox = watch_core("sing-box");
  ASSERT_TRUE(xray && singbox);
  EXPECT_EQ(call(kStatus), line(R"({"state":"connected","node":"Node 1"})"));

  // xray's whole configuration came on its standard input; sing-box read tunnel.json.
  EXPECT_EQ(read_file(records_ / "xray-1.argv"), (install_ / xray_file_name()).string() + "\nrun\n-c\nstdin:\n");
  const auto xray_config = nlohmann::json::parse(read_file(records_ / "xray-1.config"), nullptr, false);
  ASSERT_TRUE(xray_config.is_object()) << read_file(records_ / "xray-1.config");
  EXPECT_EQ(xray_config["inbounds"][0]["port"], TUNNEL_SOCKS_PORT);
  const fs::path tunnel_json = data_ / TUNNEL_CONFIG_FILE;
  EXPECT_EQ(read_file(records_ / "sing-box-1.argv"),
            (install_ / singbox_file_name()).string() + "\nrun\n-c\n" + tunnel_json.string() + "\n--disable-color\n");
  EXPECT_EQ(read_file(records_ / "sing-box-1.config"), read_file(tunnel_json));
  EXPECT_TRUE(nlohmann::json::parse(read_file(tunnel_json), nullptr, false).is_object());

  auto stopped = run_program(tool("scm-control"), {"stop", kServiceName});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  ASSERT_TRUE(eventually([&] { return state() == kStateStopped; }));
  ASSERT_TRUE(xray->wait_ms(10'000) && singbox->wait_ms(10'000));
  auto singbox_end = singbox->exit_time(), xray_end = xray->exit_time();
  ASSERT_TRUE(singbox_end && xray_end);
  EXPECT_LE(*singbox_end, *xray_end) << "sing-box must end before xray";
  EXPECT_EQ(status().win32_exit_code, 0u);

  auto removed = run_program(service_exe(), {"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
}

TEST_F(ServiceUnderManagerTest, AServiceUpdateSwapsInTheSignedServiceWhichComesBackThroughTheManager) {
  if (!mirvel::testing::build_signing_key()) GTEST_SKIP() << "this build trusts a key the tests cannot sign with";
  // The installed desktop program only has to send one line from the install folder: pipe-call.
  const fs::path desktop = install_ / platform::exe_file_name("mirvel-desktop");
  fs::copy_file(tool("pipe-call"), desktop);
  sign(desktop, "mirvel-desktop", std::string(build_version()));
  sign(service_exe(), "mirvel-service", std::string(build_version()));
  const std::string old_service = read_file(service_exe());
  auto installed = run_program(service_exe(), {"install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_TRUE(eventually([&] { return state() == kStateRunning; }));
  ASSERT_TRUE(answers());
  const uint32_t first_pid = status().process_id;

  // A new build of the service: runs as the old one, with a digest of its own.
  const fs::path renewed = scratch_.dir() / "new" / platform::exe_file_name("mirvel-service");
  fs::create_directories(renewed.parent_path());
  {
    std::ofstream out(renewed, std::ios::binary | std::ios::trunc);
    out << without_release_signature(old_service) << "\nnew build\n";
  }
  sign(renewed, "mirvel-service", "2.0.0");
  // And of the desktop program, which the service puts in place once the sender has ended.
  const fs::path renewed_desktop = renewed.parent_path() / platform::exe_file_name("mirvel-desktop");
  {
    std::ofstream out(renewed_desktop, std::ios::binary | std::ios::trunc);
    out << without_release_signature(read_file(desktop)) << "\nnew desktop\n";
  }
  sign(renewed_desktop, "mirvel-desktop", "2.0.0");

  const nlohmann::json request = {{"cmd", "update"},
                                  {"version", "2.0.0"},
                                  {"app_path", renewed_desktop.string()},
                                  {"app_sha256", digest(renewed_desktop)},
                                  {"service_path", renewed.string()},
                                  {"service_sha256", digest(renewed)}};
  auto reply = run_program(desktop, {request.dump()});
  EXPECT_EQ(reply.out, line(R"({"state":"updating","version":"2.0.0","tunnel_drops":true})")) << reply.err;

  // The old process asks the manager for a restart from the swapped file.
  ASSERT_TRUE(eventually(
      [&] {
        auto st = status();
        return st.current_state == kStateRunning && st.process_id != 0 && st.process_id != first_pid;
      },
      60s));
  EXPECT_EQ(read_file(service_exe()), read_file(renewed));
  EXPECT_EQ(read_file(desktop), read_file(renewed_desktop));
  EXPECT_EQ(read_file(install_ / (platform::exe_file_name("mirvel-service") + ".old")), old_service);
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / UPDATE_PENDING_FILE); }));
  ASSERT_TRUE(answers());
  EXPECT_EQ(call(kStatus), line(R"({"state":"disconnected"})"));
}

// The desktop back end as the page drives it, against the service the manager runs: both find each
// other at the machine's default pipe.
TEST_F(ServiceUnderManagerTest, TheDesktopConnectsThroughTheServiceAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  EXPECT_EQ(desktop_call({"vpn_status"}), kDisconnected);
  EXPECT_EQ(desktop_call({"vpn_connect", kDesktopConnect}), kDesktopConnected);
  ASSERT_TRUE(watch_core("xray"));
  EXPECT_EQ(desktop_call({"vpn_status"}), kDesktopConnected);
  EXPECT_EQ(desktop_call({"vpn_disconnect"}), kDisconnected);
  EXPECT_EQ(call(kStatus), line(R"({"state":"disconnected"})"));
}

// Proxy-only mode end to end: the system proxy is pointed at the core's listener, which the
// process the service names holds (wine's table of listeners names no owner: the named process's
// own sockets tell), and put back.
TEST_F(ServiceUnderManagerTest, TheDesktopSetsTheSystemProxyOnTheServicesListenerAndRestoresIt) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_EQ(desktop_call({"vpn_connect", kDesktopConnect}), kDesktopConnected);
  ASSERT_TRUE(watch_core("xray"));
  const ProxySettings before = proxy_settings(env_->registry());
  // The settings' notice (REFRESH with no handle) fails under wine; neither call may stop on it.
  auto restore = [&](const nlohmann::json& saved) {
    EXPECT_EQ(desktop_call({"restore_system_proxy", nlohmann::json{{"saved", saved}}.dump()}), nlohmann::json(nullptr));
  };

  bool refused = false;
  const nlohmann::json saved = desktop_call({"set_system_proxy", R"({"port":10809})"}, &refused);
  ASSERT_FALSE(refused) << saved;
  EXPECT_EQ(saved, (nlohmann::json{{"enable", before.enable}, {"server", before.server}, {"bypass", before.bypass}}));
  EXPECT_EQ(proxy_settings(env_->registry()),
            (ProxySettings{1, "http=127.0.0.1:10809;https=127.0.0.1:10809",
                           "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
                           "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
                           "192.168.*;100.64.*;<local>",
                           "http://127.0.0.1:10809"}));
  // Settings other than the stashed ones are not what comes back.
  restore({{"enable", 1}, {"server", "proxy.test:3128"}, {"bypass", "<local>"}});
  EXPECT_EQ(proxy_settings(env_->registry()), before);
  EXPECT_EQ(desktop_call({"vpn_disconnect"}), kDisconnected);
}

}  // namespace
}  // namespace mirvel::service
