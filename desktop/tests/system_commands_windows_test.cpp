// The commands on Windows' own facilities, over the system environment of a scratch root: the
// Internet Settings, Environment and Run keys of the registry (a tree of the user's own named
// after the root), the user's data protection, the process snapshot and the sockets.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/subscription.h"
#include "desktop/app_log.h"
#include "desktop/autostart.h"
#include "desktop/device_identity.h"
#include "desktop/latency_probe.h"
#include "desktop/process_list.h"
#include "desktop/system_proxy.h"
#include "desktop/task_pool.h"
#include "desktop/tests/system_proxy_fixture.h"
#include "desktop/update_download.h"
#include "platform/path_text.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"
#include "platform/testing/under_wine.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace proxy_test;

// Converts in two calls: the first, with no buffer, returns the byte count and the second fills a
// string of that size. The length is passed explicitly, so no terminator is counted or written. An
// empty input makes the first call return 0 and the result is an empty string.
std::string utf8_of(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Runs each test on the system's own environment, relocated to a scratch root. SetUp points the
// fixture helpers (stored, put, snapshot) at this environment's registry through g_registry, and
// TearDown clears the pointer while the environment still exists, so no helper is left with a
// dangling one.
class SystemCommandsTest : public ::testing::Test {
protected:
  void SetUp() override { g_registry = &system_->registry(); }
  void TearDown() override { g_registry = nullptr; }

  fs::path data_dir() const { return root_.config() / "Mirvel"; }

  // The system's environment, but for the owner of a listener that wine cannot name.
  class SystemEnv : public EnvWrapper {
  public:
    // The base takes a reference to the environment before the pointer is moved into system_.
    // Moving a unique_ptr leaves the object where it is, so the reference stays good. system_ must
    // be declared before network_, whose initialiser reads it.
    explicit SystemEnv(std::unique_ptr<Env> system)
        : EnvWrapper(*system), system_(std::move(system)), network_(system_->network(), system_->processes()) {}
    Network& network() override { return network_; }

  private:
    std::unique_ptr<Env> system_;
    WineListenerOwners network_;
  };

  // Declared before system_, so the scratch root exists when the environment is built from it and
  // outlives that environment at the end.
  ScratchRoot root_;
  std::unique_ptr<Env> system_ = std::make_unique<SystemEnv>(make_system_env(root_.environment()));
};

TEST_F(SystemCommandsTest, DataLivesInAppDataAndDownloadsInTheTemporaryFolder) {
  EXPECT_EQ(*app_data_dir(*system_), data_dir());
  EXPECT_EQ(system_->paths().temp_dir(), root_.temp());
  ASSERT_TRUE(remember_device(*system_, "t", std::nullopt).ok());
  EXPECT_TRUE(fs::exists(data_dir() / "device.json"));

  ProcessEnvironment no_profile = root_.environment();
  // Works on a copy of the root's variables, so the fixture's own environment keeps APPDATA. Both
  // calls below must fail with the same outermost message, as the device record cannot be found
  // without the data folder.
  no_profile.unset("APPDATA");
  std::unique_ptr<Env> homeless = make_system_env(no_profile);
  EXPECT_EQ(app_data_dir(*homeless).error().outermost(), "нет переменной APPDATA");
  EXPECT_EQ(device_id(*homeless).error().outermost(), "нет переменной APPDATA");
}

// A person's name in the profile folder: the data folder, the log and the messages keep it.
TEST_F(SystemCommandsTest, AProfileFolderOutsideAsciiWorks) {
  const fs::path profile = root_.dir() / L"\u0418\u0432\u0430\u043d";
  ProcessEnvironment named = root_.environment();
  // The variable is set as UTF-8 text while the path is held in UTF-16, hence the conversion.
  named.set("APPDATA", utf8_of(profile.native()));
  std::unique_ptr<Env> env = make_system_env(named);
  ASSERT_TRUE(remember_device(*env, "t", "e").ok());
  append_log_line(*env, "строка");
  EXPECT_EQ(**device_token(*env), "t");
  EXPECT_TRUE(slurp(profile / "Mirvel" / "app.log").ends_with(" строка\n"));

  // The record written above is a file and must go first: the next line needs device.json to be a
  // folder, which exists but cannot be read as a file. The error then has to spell the profile's
  // name correctly.
  fs::remove_all(profile / "Mirvel");
  spit(profile / "Mirvel" / "device.json" / "inside", "");
  EXPECT_EQ(device_id(*env).error().outermost(), "не удалось прочитать " + root_.dir().string() + "\\Иван\\Mirvel\\device.json");
}

// The notice's second half, REFRESH with no handle, is refused by wine (12018) where Windows
// takes it; the settings are written all the same, and the command succeeds.
TEST_F(SystemCommandsTest, SystemProxyIsSetAndRestoredOnTheRegistry) {
  seed_user_settings();
  // Holds the type and bytes of each value the set may touch, so the comparison after the restore
  // also catches a value rewritten with another type.
  const auto before = snapshot();
  LoopbackPort proxy(true);
  const std::string p = proxy.text();

  auto saved = set_system_proxy(*system_, proxy.port());
  ASSERT_TRUE(saved.ok()) << saved.error().joined();
  EXPECT_EQ(*saved, (SavedProxy{1, "corp-proxy:8080", kLongBypass}));
  // A REG_DWORD is stored with its low byte first, so 1 becomes the bytes 1, 0, 0, 0.
  EXPECT_EQ(stored(kInternet, "ProxyEnable"), Stored(std::pair(kRegDword, std::vector<uint8_t>{1, 0, 0, 0})));
  EXPECT_EQ(stored(kInternet, "ProxyServer"),
            Stored(std::pair(kRegSz, reg_sz_data("http=127.0.0.1:" + p + ";https=127.0.0.1:" + p))));
  EXPECT_EQ(stored(kInternet, "ProxyOverride"), Stored(std::pair(kRegSz, reg_sz_data(PROXY_OVERRIDE_TEXT))));
  // Registry value names ignore case, so the upper-case names also answer for http_proxy and
  // https_proxy.
  for (auto name : {"HTTP_PROXY", "HTTPS_PROXY"}) {
    EXPECT_EQ(stored(kEnv, name), Stored(std::pair(kRegSz, reg_sz_data("http://127.0.0.1:" + p)))) << name;
  }
  EXPECT_EQ(text_of(kEnv, "no_proxy"), std::string(NO_PROXY_TEXT));
  EXPECT_TRUE(fs::exists(data_dir() / "proxy-before.json"));

  EXPECT_TRUE(system_->registry().internet_set_option(kInternetOptionSettingsChanged));
  if (!platform::testing::runs_under_wine()) {
    EXPECT_TRUE(system_->registry().internet_set_option(kInternetOptionRefresh));
  }

  // The restore gets back what the set returned. Had it differed from the stash, the stash would
  // win and the comparison below would not show that the two agree.
  ASSERT_TRUE(restore_system_proxy(*system_, *saved).ok());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(data_dir() / "proxy-before.json"));
}

// Wine's environment is Windows': one variable under any spelling.
TEST(ProcessProxyEnvWindowsTest, RemovesTheProxyVariablesButNotNoProxy) {
  for (auto name : PROCESS_PROXY_VARIABLES) {
    // Widening the names character by character is enough because they are plain ASCII.
    ASSERT_TRUE(::SetEnvironmentVariableW(std::wstring(name.begin(), name.end()).c_str(), L"http://x"));
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"NO_PROXY", L"keep"));
  clear_process_proxy_env();
  wchar_t buf[16];
  for (auto name : PROCESS_PROXY_VARIABLES) {
    // The call returns 0 for a variable that does not exist. For one that fits the buffer it
    // returns the length without the terminator, hence 4 for "keep" below.
    EXPECT_EQ(::GetEnvironmentVariableW(std::wstring(name.begin(), name.end()).c_str(), buf, 16), 0u) << name;
  }
  EXPECT_EQ(::GetEnvironmentVariableW(L"NO_PROXY", buf, 16), 4u);
  EXPECT_EQ(std::wstring(buf), L"keep");
  // A second call, with nothing left to remove, must do no harm. NO_PROXY is then deleted so that
  // later tests in this process do not inherit it.
  clear_process_proxy_env();
  ::SetEnvironmentVariableW(L"NO_PROXY", nullptr);
}

// The token at rest is CryptProtectData's blob for this user, without entropy: what the
// system's own call opens, and what it made, the record reads.
TEST_F(SystemCommandsTest, DeviceTokenIsTheUsersProtectedBlob) {
  const std::string token = "tok-секрет-12345";
  ASSERT_TRUE(remember_device(*system_, token, "a@b.ru").ok());
  const std::string text = slurp(data_dir() / "device.json");
  EXPECT_EQ(text.find("tok-"), std::string::npos);
  // Ten is the length of the searched text: seven characters for the quoted key, then the colon,
  // the space and the opening quote. start is thus the first base64 character, and since base64
  // has no quotes the next quote ends the value.
  const size_t start = text.find("\"token\": \"") + 10;
  auto blob = decode_base64(text.substr(start, text.find('"', start) - start), Base64Padding::required);
  ASSERT_TRUE(blob);
  // The blob structure only points at the decoded bytes, so blob must live until the call returns.
  // The output buffer is allocated by the system and has to be given back with LocalFree.
  DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), token);
  ::LocalFree(out.pbData);
  EXPECT_EQ(**device_token(*system_), token);

  std::string other = "другой-токен";
  // DATA_BLOB takes a pointer to non-const bytes, which is why the text is kept in a std::string
  // that is not const.
  DATA_BLOB plain{static_cast<DWORD>(other.size()), reinterpret_cast<BYTE*>(other.data())};
  DATA_BLOB made{};
  ASSERT_TRUE(::CryptProtectData(&plain, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &made));
  const std::string protected_text =
      encode_base64(std::string_view(reinterpret_cast<const char*>(made.pbData), made.cbData));
  ::LocalFree(made.pbData);
  // Written by hand and without spaces after the colons, unlike the program's own record searched
  // above, so the reader must not depend on the spacing.
  spit(data_dir() / "device.json", R"({"id":"x","token":")" + protected_text + R"(","email":null})");
  EXPECT_EQ(**device_token(*system_), other);
}

// A record that cannot be read at all may still hold the token: it is never replaced.
TEST_F(SystemCommandsTest, ARecordThatCannotBeReadIsNeverReplaced) {
  const fs::path file = data_dir() / "device.json";
  // Creating a file under that name makes device.json a folder, so it exists but every attempt to
  // read it as a record fails.
  spit(file / "inside", "");
  // The second round shows that the first refusal moved or replaced nothing: it must meet the same
  // folder and give the same error.
  for (int round = 0; round < 2; ++round) {
    auto id = device_id(*system_);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().outermost(), "не удалось прочитать " + file.string());
    EXPECT_EQ(remember_device(*system_, "t", "e").error().outermost(), "не удалось прочитать " + file.string());
    EXPECT_TRUE(fs::exists(file / "inside"));
  }
  // Nor is the record set aside under another name, which would let a new one take its place.
  EXPECT_FALSE(fs::exists(data_dir() / "device.json.bad"));
}

TEST_F(SystemCommandsTest, DeviceIdComesFromTheMachineGuid) {
  const std::string guid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  RegistryKey key;
  ASSERT_EQ(system_->registry().open_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography",
                                         kKeyWrite, &key),
            kErrorSuccess);
  // The space and the line feed around the value are there to be trimmed: the expected hash below
  // is taken over the bare guid with its prefix.
  ASSERT_EQ(key.set_value("MachineGuid", kRegSz, reg_sz_data(" " + guid + "\n")), kErrorSuccess);
  key.close();
  EXPECT_EQ(*device_id(*system_), sha256_hex("mirvel-desktop:" + guid));

  // The machine's own, read only.
  ProcessEnvironment unrelocated = root_.environment();
  // Without this variable the environment is no longer relocated to the scratch root, so the read
  // below reaches the real registry.
  unrelocated.unset("MIRVEL_ROOT");
  std::unique_ptr<Env> machine = make_system_env(unrelocated);
  auto own = read_machine_guid(*machine);
  ASSERT_TRUE(own);
  // A guid as text has 32 hexadecimal digits and 4 hyphens, 36 characters; a stray space or line
  // feed would make it longer.
  EXPECT_EQ(own->size(), 36u) << *own;
}

TEST_F(SystemCommandsTest, AutostartHoldsTheQuotedPathOfTheRunningProgram) {
  // Turning autostart off when it was never on must succeed, and turning it on twice below must
  // leave the same single value.
  ASSERT_TRUE(set_autostart_impl(*system_, false).ok()) << "nothing to delete";
  EXPECT_FALSE(*autostart_enabled_impl(*system_));
  ASSERT_TRUE(set_autostart_impl(*system_, true).ok());
  ASSERT_TRUE(set_autostart_impl(*system_, true).ok());
  // The buffer has room for the longest path Windows allows. The call returns the length without
  // the terminator, and the resize cuts the string to it.
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  EXPECT_EQ(stored("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Mirvel"),
            Stored(std::pair(kRegSz, reg_sz_data("\"" + utf8_of(self) + "\""))));
  EXPECT_TRUE(*autostart_enabled_impl(*system_));
  ASSERT_TRUE(set_autostart_impl(*system_, false).ok());
  EXPECT_FALSE(*autostart_enabled_impl(*system_));
}

// Copies of the platform's test child under names of the test's own, asleep until the test ends.
TEST_F(SystemCommandsTest, RunningProgramsAreListedByTheirLowerCasedNames) {
  const fs::path child = fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";
  const fs::path dir = root_.dir() / "procs";
  fs::create_directories(dir);
  std::vector<ChildProcess> children;
  for (const wchar_t* name : {L"Mirvel-Probe-\u0421\u043e\u043d.EXE", L"Mirvel-Probe-\u0421\u043e\u043d.EXE",
                              L"XRAY.exe", L"mirvel-probe-quiet"}) {
    const fs::path exe = dir / name;
    // The first name is listed twice on purpose, for a count of 2. Its second round must not copy
    // again, because the file already exists and is running.
    if (!fs::exists(exe)) fs::copy_file(child, exe);
    auto started = system_->processes().spawn(exe, {"sleep", "30"}, {});
    ASSERT_TRUE(started.ok()) << started.error().joined();
    children.push_back(std::move(*started));
  }
  std::vector<ProcessEntry> list = list_processes(system_->processes());
  // Returns a pointer into list, good as long as list is not changed; null means that no entry has
  // this name.
  auto find = [&list](std::string_view name) -> const ProcessEntry* {
    for (const auto& e : list) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  const ProcessEntry* probe = find("mirvel-probe-сон.exe");
  ASSERT_NE(probe, nullptr) << to_json(list).dump();
  EXPECT_EQ(probe->count, 2u);
  // Both programs were started above, yet neither may be listed: xray.exe is left out by name, and
  // mirvel-probe-quiet because it does not end in .exe.
  EXPECT_EQ(find("xray.exe"), nullptr);
  for (const auto& e : list) EXPECT_TRUE(e.name.ends_with(".exe")) << e.name;
}

// A refused loopback connect answers at once under wine and after about 2 s on Windows; only
// the outcome is checked.
TEST_F(SystemCommandsTest, PingsMeasureLoopbackConnects) {
  LoopbackPort open(true), closed(false);
  TaskPool pool;
  std::vector<PingResult> results =
      ping_nodes(*system_, {{"127.0.0.1", open.port()}, {"127.0.0.1", closed.port()}, {"localhost", open.port()},
                            {"[::1]", open.port()}},
                 pool);
  // One result for each request, in the order they were given, whichever connect finishes first.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].address, "127.0.0.1");
  ASSERT_TRUE(results[0].ms);
  EXPECT_LT(*results[0].ms, 1500u);
  EXPECT_EQ(results[1], (PingResult{"127.0.0.1", closed.port(), std::nullopt}));
  EXPECT_EQ(results[2].address, "localhost");
  EXPECT_TRUE(results[2].ms) << "localhost is 127.0.0.1 first";
  // The bracketed address gets no time even though its port number is the one open on 127.0.0.1.
  EXPECT_EQ(results[3], (PingResult{"[::1]", open.port(), std::nullopt}));
}

// launch_update holds the installer against writes, renames and deletion while it checks and
// starts it; the shell must still be able to run a file held so.
TEST_F(SystemCommandsTest, TheHeldInstallerStartsWithUpdate) {
  const ReleaseKeyPair key = make_release_key_pair().value();
  const fs::path installer = root_.dir() / "recorder-setup.exe";  // the test child records as "recorder*"
  const std::string program = testing::read_file(fs::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe");
  // The signature covers the program's bytes and its block is appended to them, while the hash
  // kept below is taken over the whole file, block included.
  const std::string setup = program + release_signature_block(program, {"mirvel-setup", "2.0"}, key.private_pem).value();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the launch opens it.
  std::ofstream(installer, std::ios::binary) << setup;
  SavedInstaller saved;
  saved.keep({installer, "2.0", sha256_hex(setup), key.public_key});
  const fs::path record = root_.dir() / "record.txt";
  ::SetEnvironmentVariableW(L"MIRVEL_TEST_RECORD", record.c_str());
  // The started program inherits this process's variables, so the record's path is set just before
  // the launch and removed right after it.
  Status started = launch_update(*system_, saved, path_text(installer));
  ::SetEnvironmentVariableW(L"MIRVEL_TEST_RECORD", nullptr);
  ASSERT_TRUE(started.ok()) << started.error().joined();
  // Waits for the child's .done file before reading, so that the record is not read half written.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record.native() + L".done"); }));
  const std::string text = testing::read_file(record);
  EXPECT_EQ(text.substr(0, text.find('\n')), "/UPDATE|");
}

}  // namespace
}  // namespace mirvel::desktop
