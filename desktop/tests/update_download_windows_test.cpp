// Update downloads through WinHTTP, against the loopback HTTPS server and proxy that the test
// run starts before these tests (harness/https_fixture_server.py, in MIRVEL_HTTPS_FIXTURE).
#include "desktop/update_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json_reader.h"
#include "core/sha256.h"
#include "platform/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pipe_text.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/under_wine.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using platform::testing::read_file;

// The folder holds what the fixture server publishes as small files (ports, root certificates, the
// targets its proxy was asked for) and, under files, what the tests hand it to serve.
const fs::path kFixture = MIRVEL_HTTPS_FIXTURE;
// Made afresh for each run: the private half signs the test programs and the public half goes into
// download_.release_key, so these tests do not depend on the build's own key.
const ReleaseKeyPair kKey = make_release_key_pair().value();
// The name begins with mirvel-desktop, so download_update_file accepts under it only a file whose
// signature names that program; the payloads below are signed to match.
const std::string kPart = "mirvel-desktop-part";
const std::string kCannot = "Не удалось скачать обновление: ";

// The program starts with MZ to pass the executable check, and the signature block covers the
// bytes before it. Callers take the SHA-256 of the returned text, block included, since the
// download hashes the whole body.
std::string signed_program(const std::string& key_pem, const ReleaseSubject& as, const std::string& body) {
  const std::string program = "MZ" + body;
  return program + release_signature_block(program, as, key_pem).value();
}

std::string fixture_text(const std::string& name) { return read_file(kFixture / name); }

// The port file's text is pasted in as it stands, so it must hold bare digits without a line end.
std::string url(const std::string& path) { return "https://localhost:" + fixture_text("port") + path; }

// A file the server answers at /files/NAME; the name is the test's own, as tests run at once.
std::string serve(const std::string& name, const std::string& content) {
  // The stream is a temporary that closes at the end of this statement, so the content is on disk
  // before the path is returned and requested. Binary mode keeps Windows from rewriting line
  // feeds, which would change the digest.
  std::ofstream(kFixture / "files" / name, std::ios::binary) << content;
  return "/files/" + name;
}

// Gives each test its own scratch folders and a DownloadEnv that points into env_. Members are
// destroyed in reverse order, so download_ goes before the env_ it borrows from, and env_ before
// the scratch folder.
class WinHttpDownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    env_ = platform::make_system_env(scratch_.environment());
    download_.files = &env_->files();
    download_.https = &env_->https();
    download_.extra_root_pem = fixture_text("ca.pem");
    download_.release_key = kKey.public_key;
  }

  // Lists what a download left behind. A missing folder counts as empty: the download makes it
  // when the first body bytes arrive, so a transfer refused earlier may never create it, and
  // directory_iterator would throw on it.
  std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    const fs::path temp = env_->files().user_temp_dir();
    if (!fs::exists(temp)) return names;
    for (const auto& e : fs::directory_iterator(temp)) names.push_back(e.path().filename().string());
    return names;
  }

  platform::ScratchRoot scratch_;
  std::unique_ptr<platform::Env> env_;
  DownloadEnv download_;
};

TEST_F(WinHttpDownloadTest, SavesAGoodFileAndRefusesWhatTheChecksOrTheTransferRefuse) {
  const std::string payload = signed_program(kKey.private_pem, {"mirvel-desktop", "2.0"}, " a small program");
  const std::string good = sha256_hex(payload);
  const std::string name = "good";
  const std::string path = serve(name, payload);

  Result<std::string> saved = download_update_part(url(path), good, kPart, download_);
  ASSERT_TRUE(saved.ok()) << saved.error().joined();
  EXPECT_EQ(read_file(*saved), payload);
  // Ten redirects are followed.
  Result<std::string> redirected = download_update_part(url("/redirect/10/" + name), good, kPart, download_);
  EXPECT_TRUE(redirected.ok()) << redirected.error().joined();

  // Both downloads above were saved under kPart, so one removal clears the folder for the
  // emptiness check at the end.
  fs::remove(*saved);

  // Each copy differs from download_ in its root certificate alone, so a failure with it comes
  // down to the server's certificate.
  DownloadEnv other_root = download_;
  other_root.extra_root_pem = fixture_text("other-ca.pem");
  DownloadEnv system_roots_only = download_;
  system_roots_only.extra_root_pem.clear();
  struct Case {
    std::string what, path;
    const DownloadEnv* env;
    std::string message;  // a prefix when it ends with ": "
  } cases[] = {
      {"a refused status", "/status/404", &download_, "Сервер ответил 404 Not Found на запрос обновления"},
      {"a server error", "/status/503", &download_, "Сервер ответил 503 Service Unavailable на запрос обновления"},
      {"eleven redirects", "/redirect/11/" + name, &download_, kCannot},
      {"a redirect to http", "/to-http/" + name, &download_, kCannot},
      {"a server of another root", path, &other_root, kCannot},
      {"a root the system does not know", path, &system_roots_only, kCannot},
  };
  // The digest is the right one for the served file, so the redirect and root cases must fail in
  // the transfer and not in the content checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> r = download_update_part(url(c.path), good, kPart, *c.env);
    ASSERT_FALSE(r.ok());
    // After a prefix come the client's own words, so the test asks only that something follows.
    // The status refusals are worded by the download itself and are compared whole.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(r.error().joined(), StartsWith(c.message));
      EXPECT_GT(r.error().joined().size(), c.message.size());
    } else {
      EXPECT_EQ(r.error().joined(), c.message);
    }
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WinHttpDownloadTest, GoesThroughTheProxyItIsGiven) {
  const std::string payload = signed_program(kKey.private_pem, {"mirvel-desktop", "2.0"}, " via a proxy");
  const std::string path = serve("proxied", payload);
  // Called inside the download, just before the request is built, and so reads the proxy's port at
  // that moment.
  download_.read_proxy = [] { return SavedProxy{1, "127.0.0.1:" + fixture_text("proxy-port"), ""}; };
  Result<std::string> r = download_update_part(url(path), sha256_hex(payload), kPart, download_);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  // The download would succeed without the proxy too, so the proxy's own record is what proves the
  // route. The line end closes the port: without it, port 4433 would also match a line for 44331.
  EXPECT_THAT(fixture_text("proxy-targets"), HasSubstr("localhost:" + fixture_text("port") + "\n"));
}

TEST_F(WinHttpDownloadTest, AStallOrASilentHandshakeEndsTheDownload) {
  // Any 64 hex digits would do: the value has to pass the form check made before the request, and
  // no transfer here gets as far as the comparison.
  const std::string good = sha256_hex("x");
  download_.stall_timeout = std::chrono::seconds(2);
  // Wine waits for the answer's head under the limit in force when the request went out, which
  // is the connect's (it bounds the handshake); Windows under the stall's, set after the send.
  const std::chrono::seconds head_connect =
      platform::testing::runs_under_wine() ? std::chrono::seconds(2) : DOWNLOAD_CONNECT_TIMEOUT;
  const struct {
    std::string path;
    std::chrono::seconds connect;
    std::string prefix;
  } stalls[] = {
      {"/silent", head_connect, kCannot},
      {"/half", DOWNLOAD_CONNECT_TIMEOUT, "Обновление скачалось не полностью: "},
  };
  // With /silent no final head arrives, so the message is the general one; with /half the head has
  // been accepted when the body stalls, so the download is reported as incomplete.
  for (const auto& c : stalls) {
    SCOPED_TRACE(c.path);
    download_.connect_timeout = c.connect;
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> r = download_update_part(url(c.path), good, kPart, download_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().joined(), StartsWith(c.prefix));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }

  // A server that takes the connection and never answers the handshake is bounded by the
  // connect's limit, not by the body's stall.
  download_.stall_timeout = std::chrono::seconds(60);
  // The limits are now the other way round. With 60 seconds for a stall and 2 for connecting, an
  // end within 30 seconds can only come from the connect limit.
  download_.connect_timeout = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> mute =
      download_update_part("https://localhost:" + fixture_text("mute-port") + "/x", good, kPart, download_);
  ASSERT_FALSE(mute.ok());
  EXPECT_THAT(mute.error().joined(), StartsWith(kCannot));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A body that broke off halfway must not leave its partial file either.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WinHttpDownloadTest, AStopEndsTheDownloadAtOnce) {
  if (platform::testing::runs_under_wine()) {
    GTEST_SKIP() << "wine's WinHttpCloseHandle does not end a call blocked on the request; "
                    "the call runs on to its time limit";
  }
  const std::string good = sha256_hex("x");
  for (const std::string path : {"/silent", "/half"}) {
    SCOPED_TRACE(path);
    // A stop once requested stays requested, so each round needs a source of its own; a reused one
    // would end the second download before it began.
    std::stop_source stop;
    download_.stop = stop.get_token();
    const auto start = std::chrono::steady_clock::now();
    // The download blocks this thread, so the stop has to come from elsewhere while the call is
    // waiting.
    auto stopper = platform::testing::meanwhile(std::chrono::milliseconds(300), [&] { stop.request_stop(); });
    Result<std::string> r = download_update_part(url(path), good, kPart, download_);
    ASSERT_FALSE(r.ok());
    // The wording is the same for both paths, although /half already has its head: cancellation is
    // looked at before the choice between incomplete and not downloaded.
    EXPECT_EQ(r.error().joined(), "Скачивание обновления прервано: программа завершается");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  EXPECT_TRUE(temp_files().empty());
}

// The page's command through the test tool: the installer, signed for the build's own key,
// saved in the person's temporary folder.
TEST(DesktopCallDownloadTest, DownloadUpdateSavesTheInstaller) {
  const std::string key = read_file(MIRVEL_TEST_SIGNING_KEY);
  ASSERT_FALSE(key.empty()) << "the build's development key is missing";
  // Program and version must agree with the request below: download_update derives mirvel-setup
  // from the file name and compares 9.9 with the version asked for.
  const std::string installer = signed_program(key, {"mirvel-setup", "9.9"}, " an installer");
  const std::string path = serve("setup-9.9", installer);
  platform::ScratchRoot scratch;
  std::vector<std::string> variables;
  // The tool inherits this process's variables except those the scratch environment sets itself,
  // which are added next; otherwise such a name would be listed twice with two values.
  for (const auto& [name, value] : platform::ProcessEnvironment::of_this_process().with_prefix("")) {
    if (!scratch.environment().has(name)) variables.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : scratch.environment().with_prefix("")) variables.push_back(name + "=" + value);
  // Names the fixture's root certificate, without which the tool could not verify the loopback
  // server.
  variables.push_back("MIRVEL_TEST_API_CA=" + (kFixture / "ca.pem").string());

  auto env = platform::make_system_env(platform::ProcessEnvironment());
  const std::string arguments =
      R"({"url":")" + url(path) + R"(","sha256":")" + sha256_hex(installer) + R"(","version":"9.9"})";
  auto tool = env->processes().spawn(fs::path(MIRVEL_TEST_BIN_DIR) / "desktop-call.exe", {"download_update", arguments},
                                     {platform::Stdio::null_device, platform::Stdio::pipe, platform::Stdio::null_device,
                                      variables});
  ASSERT_TRUE(tool.ok()) << tool.error().joined();
  auto out = tool->take_stdout();
  ASSERT_TRUE(out);
  // Reads to the end before waiting: a tool blocked on a full pipe would never exit.
  const std::string answer = platform::testing::read_to_end(*out);
  auto status = tool->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0) << answer;

  auto saved = json::parse(answer);
  ASSERT_TRUE(saved && saved.value().root().is_string()) << answer;
  const fs::path file = std::string(saved.value().root().as_string());
  EXPECT_EQ(file.filename(), "mirvel-setup-9.9.exe");
  // The person's temporary folder, or the private folder of theirs in it.
  EXPECT_TRUE(file.parent_path() == scratch.temp() || file.parent_path().parent_path() == scratch.temp()) << answer;
  EXPECT_EQ(read_file(file), installer);
}

}  // namespace
}  // namespace mirvel::desktop
