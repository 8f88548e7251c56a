// The update downloads over the test environment's scripted https, on Linux and under wine
// alike: no server, and transfers that end at a chosen point in ways a loopback server can hardly
// be made to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stop_token>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "desktop/tests/update_download_fixture.h"
#include "desktop/update_download.h"
#include "platform/path_text.h"
#include "platform/testing/read_file.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace download_test;
using platform::testing::read_file;

// A program of this platform, as the download checks its start (Windows programs begin "MZ").
#ifdef _WIN32
const std::string kProgramStart = "MZ";
#else
// The literal is split because a hex escape takes every hex digit after it: "\x7fELF" would read
// the E as part of the escape. The length 4 counts the escape as one byte.
const std::string kProgramStart = std::string("\x7f" "ELF", 4);
#endif
// Defined after kProgramStart because it is built from it, and namespace-scope strings in one file
// are initialized in order of definition. Digests below are taken over this whole string, so they
// cover what signed_by adds too.
const std::string kPayload = signed_by(kKey, kProgramStart + " a small program");

class UpdateDownloadOverFakeHttpsTest : public ::testing::Test {
protected:
  // The payloads are signed with kKey, so the download has to check them against its public half
  // instead of the key system_download_env set.
  void SetUp() override { download_.release_key = kKey.public_key; }

  fs::path temp() { return env_.files().user_temp_dir(); }
  std::vector<std::string> temp_files() { return names_in(temp()); }
  // Reads download_ at the moment of the call, so a test changes the stop token, the installer
  // record or other settings simply by assigning the member first.
  Result<std::string> part(const std::string& url, const std::string& sha) {
    return download_update_part(url, sha, kPart, download_);
  }

  // Has to stay the first member: https_ refers into it and download_ is built from it, so both
  // need it constructed before them and destroyed after them.
  platform::testing::TestEnv env_;
  platform::testing::FakeHttps& https_ = env_.fake_https();
  DownloadEnv download_ = system_download_env(env_);
};

TEST_F(UpdateDownloadOverFakeHttpsTest, TransfersThatEndBadlyLeaveNothingAndKeepAnOlderFile) {
  using Answer = platform::testing::FakeHttps::Answer;
  // The digest of the full payload. Cases whose transfer ends without an error therefore still
  // fail, on the digest.
  const std::string good = sha256_hex(kPayload);
  // Integer division rounds down: a payload of 101 bytes gives a half of 50, and the case that
  // ends short then expects "51 bytes remaining to read".
  const std::string half = kPayload.substr(0, kPayload.size() / 2);
  // The wording tells how far the download got: this prefix when no byte of the body came, the
  // next one when the transfer broke after body bytes, and the mismatch text when it ended
  // normally with the wrong bytes.
  const std::string cannot = "Не удалось скачать обновление: ";
  const std::string incomplete = "Обновление скачалось не полностью: ";
  const std::string mismatch = "Файл обновления не совпал с контрольной суммой — он повреждён или подменён";
  struct Case {
    std::string what;
    // Takes the address because the loop gives each case its own, so what one case scripts can't
    // answer another.
    std::function<void(const std::string& url)> script;
    std::string message;
  } cases[] = {
      {"no server at all", [](const std::string&) {},
       cannot + platform::testing::FakeHttps::kRefused},
      {"a refused connection",
       [&](const std::string& url) { https_.fail(url, Error("Failed to connect to 127.0.0.1 port 443")); },
       cannot + "Failed to connect to 127.0.0.1 port 443"},
      {"a refused certificate",
       [&](const std::string& url) {
         // The error carries a kind as well as a text, and the expected message shows only the
         // text. The same holds for the timed_out case below.
         https_.fail(url, Error("SSL certificate problem: unable to get local issuer certificate",
                                ErrorKind::access_denied));
       },
       cannot + "SSL certificate problem: unable to get local issuer certificate"},
      {"a reset in the middle of the body",
       [&](const std::string& url) {
         // The declared length is the full payload while only half is sent, and the error comes
         // after that half, so the reset falls inside the body.
         https_.answer(url,
                       Answer{.body = half, .length = kPayload.size(), .error = Error("Connection reset by peer")});
       },
       incomplete + "Connection reset by peer"},
      {"a stall in the middle of the body",
       [&](const std::string& url) {
         https_.answer(url, Answer{.body = half, .length = kPayload.size(),
                                   .error = Error("Operation too slow", ErrorKind::timed_out)});
       },
       incomplete + "Operation too slow"},
      {"a body that ends short of its declared length",
       [&](const std::string& url) { https_.answer(url, Answer{.body = half, .length = kPayload.size()}); },
       incomplete + "transfer closed with " + std::to_string(kPayload.size() - half.size()) +
           " bytes remaining to read"},
      {"an error after the whole body", [&](const std::string& url) {
         // The bytes received match the digest in full, yet the transfer's error still refuses the
         // file: a matching digest doesn't excuse a bad end.
         https_.answer(url, Answer{.body = kPayload, .error = Error("TLS connection closed uncleanly")});
       },
       incomplete + "TLS connection closed uncleanly"},
      // A length declared short cuts the file there: what arrived is not what the digest names.
      {"a length declared one byte short",
       [&](const std::string& url) { https_.answer(url, Answer{.body = kPayload, .length = kPayload.size() - 1}); },
       mismatch},
      {"a body one byte short and no length declared",
       [&](const std::string& url) {
         // With no length declared, the missing byte doesn't show in the transfer itself, which
         // ends normally. Only the digest catches it, hence mismatch and not incomplete.
         https_.answer(url, Answer{.body = kPayload.substr(0, kPayload.size() - 1), .declare_length = false});
       },
       mismatch},
      // The status refuses the answer before the transfer's own end is asked.
      {"a failure status, then a reset",
       [&](const std::string& url) {
         https_.answer(url, Answer{.status = 503, .body = "busy", .error = Error("Connection reset by peer")});
       },
       "Сервер ответил 503 Service Unavailable на запрос обновления"},
  };
  // The directory must exist before the loop plants the older file, since an ofstream creates no
  // directories and its failure here would go unnoticed.
  ASSERT_TRUE(env_.files().ensure_user_temp_dir().ok());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = "https://updates.example/" + std::to_string(++n);
    c.script(url);
    // Planted under the very name the download saves to, and written anew for each case, so a
    // failed download that touched it would show.
    std::ofstream(temp() / kPart, std::ios::binary) << "older";
    Result<std::string> r = part(url, good);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().joined(), c.message);
    EXPECT_EQ(read_file(temp() / kPart), "older");
    // The exact list also catches a partial file left under another name.
    EXPECT_EQ(temp_files(), std::vector<std::string>{kPart});
  }
  // One request for each case, the unscripted address included, so a failed download isn't
  // retried.
  EXPECT_EQ(https_.requests().size(), std::size(cases));
}

TEST_F(UpdateDownloadOverFakeHttpsTest, AFaultAtTheTransferFailsItBeforeAnyByteAndTheNextOneGoesThrough) {
  const std::string url = "https://updates.example/mirvel-desktop";
  https_.answer(url, {.body = kPayload});
  // Only the first get of this address fails. The answer scripted above stays in place for the
  // second call.
  env_.plan().fail_nth(platform::testing::kHttpsFacility, "get", 1, {.message = "Could not resolve host"}, url);

  Result<std::string> failed = part(url, sha256_hex(kPayload));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().joined(), "Не удалось скачать обновление: Could not resolve host");
  // The planned fault strikes before the fake records a request, unlike the failures scripted with
  // fail, which are counted as requests.
  EXPECT_TRUE(https_.requests().empty());
  EXPECT_TRUE(temp_files().empty());

  Result<std::string> saved = part(url, sha256_hex(kPayload));
  ASSERT_TRUE(saved.ok()) << saved.error().joined();
  EXPECT_EQ(read_file(*saved), kPayload);
  // The plan counts both calls, the one it failed and the one it let through.
  EXPECT_EQ(env_.plan().calls(platform::testing::kHttpsFacility, "get"), 2);
}

TEST_F(UpdateDownloadOverFakeHttpsTest, AStopInTheMiddleOfTheBodyEndsItAndLeavesNothing) {
  const std::string url = "https://updates.example/mirvel-desktop";
  std::stop_source stop;
  download_.stop = stop.get_token();
  // The stop is requested from the transfer's own midway callback, so it lands inside the body
  // without sleeps or timing.
  https_.answer(url, {.body = kPayload, .piece = 8, .midway = [&] { stop.request_stop(); }});

  Result<std::string> r = part(url, sha256_hex(kPayload));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "Скачивание обновления прервано: программа завершается");
  EXPECT_TRUE(temp_files().empty());

  // A stop asked before the download starts ends it just the same.
  Result<std::string> again = part(url, sha256_hex(kPayload));
  // A stop_source can't be reset, so the token still held in download_ is already stopped when
  // this second call begins.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().joined(), "Скачивание обновления прервано: программа завершается");
  EXPECT_TRUE(temp_files().empty());
}

// What reaches the HTTP client: the address as given, the proxy the Internet Settings name for
// its host, and the download's own bounds, never a root of a test's.
TEST_F(UpdateDownloadOverFakeHttpsTest, TheTransferIsAskedThroughTheSystemProxyWithTheDownloadsBounds) {
  set_internet_settings(env_.memory_registry(), 1, "127.0.0.1:8080", "*.corp.example");
  const std::string outside = "https://updates.example/mirvel-desktop?v=2";
  const std::string inside = "https://mirror.corp.example/mirvel-desktop";
  https_.answer(outside, {.body = kPayload});
  https_.answer(inside, {.body = kPayload});
  ASSERT_TRUE(part(outside, sha256_hex(kPayload)).ok());
  ASSERT_TRUE(part(inside, sha256_hex(kPayload)).ok());

  using Request = platform::testing::FakeHttps::Request;
  // Comparing the whole list also fixes the order and the number of requests, and shows that the
  // query ?v=2 arrives unchanged.
  EXPECT_EQ(https_.requests(),
            (std::vector<Request>{
                {outside, "http://127.0.0.1:8080", "", DOWNLOAD_CONNECT_TIMEOUT, DOWNLOAD_STALL_TIMEOUT},
                {inside, "", "", DOWNLOAD_CONNECT_TIMEOUT, DOWNLOAD_STALL_TIMEOUT},
            }));
}

// launch_update starts only the installer the last download_update saved, and only while that is
// still the file checked: any other path, a link to it, and the saved one changed afterwards
// start nothing.
TEST_F(UpdateDownloadOverFakeHttpsTest, OnlyTheInstallerTheLastDownloadSavedAndCheckedIsStarted) {
  using Answer = platform::testing::FakeHttps::Answer;
  const std::string not_ours = "Запустить можно только установщик, который программа сама скачала и проверила";
  const std::string changed = "Файл обновления изменился после скачивания — обновление отменено";
  const std::string gone = "Файл обновления пропал до запуска";
  const std::string setup = signed_by(kKey, kProgramStart + " the installer", kSetup);
  const std::string url = "https://updates.test/mirvel-setup-2.0";
  https_.answer(url, Answer{.body = setup});
  std::vector<platform::ShellExecuteRequest> asked;
  // Records the request and reports a successful start, so launch_update runs to its end while no
  // program is started.
  const platform::ShellLauncher launcher = [&](const platform::ShellExecuteRequest& r) {
    asked.push_back(r);
    return platform::kShellStarted;
  };
  SavedInstaller installer;
  // Turns success into an empty string and failure into its message, so one comparison checks both
  // outcome and wording.
  auto launch = [&](const std::string& path) -> std::string {
    Status s = launch_update(env_.files(), installer, path, launcher);
    return s ? "" : s.error().joined();
  };

  // Nothing downloaded yet: nothing to start, whatever the page names.
  EXPECT_EQ(launch("/bin/sh"), not_ours);
  // A download that keeps nothing leaves it so.
  ASSERT_TRUE(download_update(url, sha256_hex(setup), "2.0", download_).ok());
  // download_.installer isn't set yet, so even the path this download really saved is refused.
  EXPECT_EQ(launch(download_update(url, sha256_hex(setup), "2.0", download_).value()), not_ours);

  // From here a download records what it saved in installer, the same object launch passes to
  // launch_update.
  download_.installer = &installer;
  const Result<std::string> answered = download_update(url, sha256_hex(setup), "2.0", download_);
  ASSERT_TRUE(answered.ok()) << answered.error().joined();
  const fs::path saved = platform::text_path(*answered);

  // Other paths, even to the same bytes.
  const fs::path copy = saved.parent_path() / "copy-of-setup";
  // Holds the same bytes as the saved installer, so its refusal rests on the path alone. The link
  // case below uses it as its target.
  std::ofstream(copy, std::ios::binary) << setup;
  // The last entry reaches the saved file itself through an extra "/./", and is still refused
  // because the path is spelled differently.
  std::vector<std::string> others = {copy.string(), "", "mirvel-setup-2.0", (saved.parent_path() / "." / saved.filename()).string()};
  // Creating a symbolic link may be denied, on Windows for instance. The link is then left out of
  // the list instead of failing the test.
  std::error_code no_link;
  fs::create_symlink(saved, saved.parent_path() / "link-to-setup", no_link);
  if (!no_link) others.push_back((saved.parent_path() / "link-to-setup").string());
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    EXPECT_EQ(launch(other), not_ours);
  }
  EXPECT_TRUE(asked.empty());

  // The saved file, untouched.
  EXPECT_EQ(launch(*answered), "");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (platform::ShellExecuteRequest{"open", saved, "/UPDATE", platform::ShowWindow::Normal}));

  // The saved file changed after the download.
  auto write = [&](const std::string& bytes) {
    // Removing first matters after the link case: opening the path for writing would follow the
    // link and overwrite the copy, leaving the link in place.
    fs::remove(saved);
    std::ofstream(saved, std::ios::binary) << bytes;
  };
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"a byte more", [&] { write(setup + "x"); }, changed},
      {"another program in its place", [&] { write(kProgramStart + " another program"); }, changed},
      {"an older installer, signed", [&] { write(signed_by(kKey, kProgramStart + " old", {"mirvel-setup", "1.0"})); },
       changed},
      {"the same version signed again over other bytes",
       [&] { write(signed_by(kKey, kProgramStart + " the other installer", kSetup)); }, changed},
      {"the desktop program of that version", [&] { write(signed_by(kKey, kProgramStart + " the installer", kDesktop)); },
       changed},
      {"removed", [&] { fs::remove(saved); }, gone},
      {"a link in its place to a sound copy",
       [&] {
         fs::remove(saved);
         std::error_code ec;
         fs::create_symlink(copy, saved, ec);
         // Where links can't be made, a changed file stands in, so the case still expects the same
         // message.
         if (ec) std::ofstream(saved, std::ios::binary) << setup + "y";
       },
       changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(launch(*answered), c.message);
    // The one start is the successful launch before the loop, so the count must stay at 1 through
    // every case.
    EXPECT_EQ(asked.size(), 1u) << "nothing more started";
    // Restores the checked bytes, so each case starts from a sound file and the launch after the
    // loop finds one.
    write(setup);
  }
  // Put back as it was, it is the file checked again.
  EXPECT_EQ(launch(*answered), "");
  // The second start shows that the refusals in between didn't discard the installer record.
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace mirvel::desktop
