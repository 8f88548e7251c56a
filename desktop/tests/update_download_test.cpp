/*
 * Runs the update downloads against a local HTTPS server, then the start of the saved installer
 * and of the service's installation through a launcher that records its requests. A download test
 * registers routes, asks for a URL with a digest and a name or version, compares the result with
 * the expected path or error text, and then looks at what is left in the temporary folder. The
 * digests and signatures are computed from the same constants that the routes serve, so a case can
 * break one check and leave the earlier ones satisfied. Answers held back on purpose must be let
 * go before the server is destroyed.
 */
#include "desktop/update_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/sha256.h"
#include "desktop/tests/update_download_fixture.h"
#include "harness/https_test_server.h"
#include "platform/os_error.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process_memory.h"
#include "platform/registry.h"
#include "platform/testing/test_env.h"
#include "platform/testing/read_file.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace download_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The literal is split because E is a hex digit: written together, the escape would run on as
// \x7fE and swallow the letter.
const std::string kElf = std::string("\x7f" "ELF", 4);
// A key of someone else than the makers.
const ReleaseKeyPair kOtherKey = make_release_key_pair().value();
// The count of 20 takes in the literal's closing zero byte (3 + 16 characters + 1), so the program
// is 24 bytes with kElf and holds a zero that any C-string handling would stop at.
const std::string kPayload = signed_by(kKey, kElf + std::string("\x02\x01\x01 a small program", 20));
const std::string kInstaller = signed_by(kKey, kElf + " an installer", kSetup);
// Expected both when a file has no signature block and when its block was made with another key;
// kOtherProgram is for a block of the right key that names a different program.
const std::string kNotSigned = "Файл обновления не подписан Mirvel — обновление отменено";
const std::string kOtherProgram = "Файл обновления подписан Mirvel для другой программы — обновление отменено";

// The cast to unsigned char comes first because toupper has undefined behaviour for negative char
// values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using platform::testing::read_file;

// A big body of `total` bytes: the executable signature, a fixed 64 KiB block over and over,
// and the release signature block of all that.
struct BigBody {
  // Works in two passes: the first signs the program bytes, the second hashes the whole body,
  // signature block included. `total` must be larger than the block, or the unsigned subtraction
  // below wraps round.
  explicit BigBody(std::uint64_t total) : total(total) {
    ReleaseSigner signer(kDesktop);
    std::string buf(65536, '\0');
    // The block's size depends on the subject alone, so it is known before signing, and program
    // plus block come to exactly `total` bytes.
    const std::uint64_t program = total - release_signature_block_size(kDesktop);
    for (std::uint64_t off = 0; off < program; off += buf.size()) {
      // The last chunk may be short: a program of 65636 bytes goes through as 65536 and then 100.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), program - off));
      fill_program(off, buf.data(), n);
      signer.update(std::string_view(buf.data(), n));
    }
    // Must be set before the second pass, since fill() copies the body's tail out of it.
    block = signer.finish(kKey.private_pem).value();
    Sha256 sha;
    for (std::uint64_t off = 0; off < total; off += buf.size()) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
      fill(off, buf.data(), n);
      sha.update(std::string_view(buf.data(), n));
    }
    digest = sha.hex_digest();
  }
  // Each byte depends only on its position in the body, so chunks of any size and start fit
  // together, and the signer, the digest and the server see the same bytes. It is static so that a
  // route can stream the pattern without building a BigBody.
  static void fill_program(std::uint64_t offset, char* out, std::size_t n) {
    static const std::string pattern = [] {
      std::string p(65536, '\0');
      // Gives values 0 to 250: index 1 holds 31, and index 9 holds 279 % 251 = 28.
      for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 31 % 251);
      return p;
    }();
    for (std::size_t i = 0; i < n;) {
      std::uint64_t pos = offset + i;
      std::size_t at = static_cast<std::size_t>(pos % pattern.size());
      // Stops at the pattern's end and goes on from its start: 10 bytes wanted at position 65530
      // are copied as 6 and then 4.
      std::size_t take = std::min(n - i, pattern.size() - at);
      std::memcpy(out + i, pattern.data() + at, take);
      i += take;
    }
    // Lays the executable signature over the pattern wherever the chunk overlaps positions 0 to 3;
    // a chunk starting at 4 or later is left as it is, and so is an empty one.
    for (std::uint64_t pos = offset; pos < 4 && pos < offset + n; ++pos) out[pos - offset] = kElf[pos];
  }
  // Splits a chunk where the program ends. With 30 bytes asked from 10 before that point, head is
  // 10 and the other 20 are block[0] to block[19]. The range must stay within `total`, or the
  // index runs past the block.
  void fill(std::uint64_t offset, char* out, std::size_t n) const {
    const std::uint64_t program = total - release_signature_block_size(kDesktop);
    std::size_t head = offset < program ? static_cast<std::size_t>(std::min<std::uint64_t>(n, program - offset)) : 0;
    fill_program(offset, out, head);
    for (std::size_t i = head; i < n; ++i) out[i] = block[offset + i - program];
  }
  std::uint64_t total;
  // The raw bytes of the signature block, and the hex SHA-256 of the whole body with that block at
  // its end.
  std::string block, digest;
};

// Answers that the server holds back until the test lets go. It outlives the server's
// connection threads: a connection served late, after its download has already given up, may
// still enter hold() then, and is let go at once.
class HeldAnswers {
public:
  // The wait tests the flag, so a spurious wake-up goes back to waiting and a caller that comes
  // after let_go() returns without blocking.
  void hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return let_go_; });
  }
  // One-way: nothing sets the flag back. It changes under the mutex so that a thread between its
  // test of the flag and its sleep cannot miss the notification.
  void let_go() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    // Wakes all waiters, as several connections can be held at once.
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
};

// Gives each test its own scratch folders, server and download settings. The order of the members
// is part of the design: they are destroyed in reverse, so the server goes before the held answers
// and the environment that env_ points into.
class UpdateDownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = env_root_.scratch().dir();
    // Borrowed pointers: env_root_ keeps ownership and has to outlive every download made through
    // env_.
    env_.files = &env_root_.files();
    env_.https = &env_root_.https();
    // Proxy variables in the environment must never reach the client.
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    // The server's certificate comes from a root that the system does not know; without this line
    // each request would fail at the TLS handshake, as the `untrusted` case below shows.
    env_.extra_root_pem = server_.root_pem();
    // Releases are checked against the test's own key, so kPayload and kInstaller count as the
    // makers' files, and whatever kOtherKey signed does not.
    env_.release_key = kKey.public_key;

    server_.route("/ok", [](testing::Exchange& ex) { ex.respond("200 OK", kPayload); });
    server_.route("/setup", [](testing::Exchange& ex) { ex.respond("200 OK", kInstaller); });
  }
  void TearDown() override {
    held_.let_go();  // before the server joins its connections
    // The environment belongs to the whole process, so the variables would otherwise stay set for
    // the tests that run after this one.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(v);
  }

  // Names the folder without making it; tests below put a link or a plain file at this very path.
  fs::path temp() { return env_root_.files().user_temp_dir(); }

  // An empty list means either an empty folder or no folder at all, so it also fits downloads
  // refused before the folder was made.
  std::vector<std::string> temp_files() { return names_in(temp()); }

  // The name does more than choose the file: its beginning tells which program the content must be
  // signed as. The default counts as the desktop program, which matches kPayload.
  Result<std::string> part(const std::string& path, const std::string& sha, const std::string& name = kPart) {
    return download_update_part(server_.url(path), sha, name, env_);
  }

  platform::testing::TestEnv env_root_;  // its scratch root holds the person's temporary folder
  fs::path root_;
  HeldAnswers held_;  // before the server: it must outlive the server's threads
  testing::HttpsTestServer server_;
  DownloadEnv env_;
};

// For an installer the caller passes a version, and the file name is built from it: "2.0" is saved
// as mirvel-setup-2.0.
TEST_F(UpdateDownloadTest, SavesTheCheckedContentPrivately) {
  Result<std::string> got = download_update(server_.url("/setup"), sha256_hex(kInstaller), "2.0", env_);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  const fs::path saved = temp() / "mirvel-setup-2.0";
  EXPECT_EQ(*got, saved.string());
  EXPECT_EQ(read_file(saved), kInstaller);
  // Compares the whole listing, so a partial file left beside the result would fail here.
  EXPECT_EQ(temp_files(), std::vector<std::string>{"mirvel-setup-2.0"});

  // The mask drops the set-id and sticky bits, which a folder may carry without being open to
  // others.
  EXPECT_EQ(fs::status(temp()).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::perms file = fs::status(saved).permissions();
  EXPECT_EQ(file & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_NE(file & fs::perms::owner_exec, fs::perms::none);  // the installer is started from here

  // A plain GET: the client's own Accept, nothing of ours.
  std::string head = server_.requests().back();
  EXPECT_THAT(head, StartsWith("GET /setup HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAccept: */*\r\n"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("User-Agent")));

  // An upper-case digest names the same content; a later download replaces the file.
  Result<std::string> again = part("/ok", upper(sha256_hex(kPayload)), "mirvel-desktop-1.2.3.exe");
  ASSERT_TRUE(again.ok()) << again.error().joined();
  // The content is signed as version 2.0 and yet saved under 1.2.3: for a part the signed program
  // is compared with the name, but not the version. Installers are stricter, as a later test
  // shows.
  EXPECT_EQ(*again, (temp() / "mirvel-desktop-1.2.3.exe").string());
}

// Rows that break several rules fix the order: the first breaks all three and must report the
// name, the sixth has a bad URL and a bad digest and must report the URL. The digest rows have 63
// characters, 65, and 64 with one that is not hex.
TEST_F(UpdateDownloadTest, ChecksBeforeTheNetworkComeInTheirOrder) {
  const std::string good = sha256_hex(kPayload);
  const std::string https = server_.url("/ok");
  struct Case {
    std::string url, sha, name, message;
  } cases[] = {
      // The name rule comes first, then the URL, then the digest text.
      {"http://x", "bad", "a/b.exe", "Недопустимое имя файла обновления"},
      {https, good, "..\\x.exe", "Недопустимое имя файла обновления"},
      {https, good, "C:x.exe", "Недопустимое имя файла обновления"},
      {https, good, "x..exe", "Недопустимое имя файла обновления"},
      {https, good, std::string("x\0y", 3), "Недопустимое имя файла обновления"},
      {"http://127.0.0.1/ok", "bad", "p", "Ссылка на обновление должна быть https"},
      {"HTTPS://127.0.0.1/ok", good, "p", "Ссылка на обновление должна быть https"},
      {" https://127.0.0.1/ok", good, "p", "Ссылка на обновление должна быть https"},
      {https, good.substr(1), "p", "Сервер не назвал контрольную сумму обновления"},
      {https, good + "0", "p", "Сервер не назвал контрольную сумму обновления"},
      {https, "g" + good.substr(1), "p", "Сервер не назвал контрольную сумму обновления"},
  };
  // The scheme is matched exactly, so upper-case HTTPS and a leading space are refused as well.
  for (const auto& c : cases) {
    Result<std::string> r = download_update_part(c.url, c.sha, c.name, env_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().joined(), c.message) << c.url << " " << c.name;
  }
  // The version becomes part of the file name, so its slashes fail the name rule before the http
  // URL is looked at.
  Result<std::string> v = download_update("http://x", good, "1.2/../../x", env_);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().joined(), "Недопустимое имя файла обновления");

  // No request reached the server and no file appeared, so each refusal above came before any
  // network or disk work.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(temp_files().empty());
}

// Most rows carry the right digest for what their route sends, so the refusal must come from the
// check under test and not from a mismatch. The second /other-key row gives a wrong digest on
// purpose: the digest is judged before the signature.
TEST_F(UpdateDownloadTest, RefusalsOfTheAnswerLeaveNothingAndKeepAnOlderFile) {
  const std::string mz = "MZ";
  server_.route("/404", [](testing::Exchange& ex) { ex.respond("404 Not Found", "<html>gone</html>"); });
  server_.route("/599", [](testing::Exchange& ex) { ex.respond("599 Whatever", ""); });
  server_.route("/204", [](testing::Exchange& ex) { ex.respond("204 No Content", "", false); });
  server_.route("/one", [](testing::Exchange& ex) { ex.respond("200 OK", "\x7f"); });
  server_.route("/mz", [&](testing::Exchange& ex) { ex.respond("200 OK", mz); });
  server_.route("/elf", [](testing::Exchange& ex) { ex.respond("200 OK", kElf); });
  const std::string unsigned_program = kElf + " a program nobody signed";
  const std::string other_signed = signed_by(kOtherKey, unsigned_program);
  server_.route("/unsigned", [&](testing::Exchange& ex) { ex.respond("200 OK", unsigned_program); });
  server_.route("/other-key", [&](testing::Exchange& ex) { ex.respond("200 OK", other_signed); });
  // Declares one byte more than 200 MiB (200 × 1024 × 1024 = 209715200) but sends four. The
  // expected message is about size and not about a cut transfer, so the declared length alone must
  // lead to the refusal.
  server_.route("/declared-too-big", [](testing::Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 209715201\r\n\r\n" + kElf);
  });
  server_.route("/cut", [](testing::Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kPayload);
  });
  // No body byte arrives, yet this counts as an incomplete download and not as a failed request,
  // because the answer's head did come.
  server_.route("/cut-at-head", [](testing::Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  });
  // The starting URL is https and passes the first check; the redirect to plain http has to be
  // refused while the request is running.
  server_.route("/to-http", [&](testing::Exchange& ex) {
    ex.respond("302 Found", "", true, "Location: http://127.0.0.1:" + std::to_string(server_.port()) + "/ok\r\n");
  });

  struct Case {
    std::string path, sha, message;
  } cases[] = {
      {"/404", sha256_hex(kPayload), "Сервер ответил 404 Not Found на запрос обновления"},
      {"/599", sha256_hex(kPayload), "Сервер ответил 599 <unknown status code> на запрос обновления"},
      {"/declared-too-big", sha256_hex(kPayload), "Файл обновления неправдоподобно велик"},
      {"/cut", sha256_hex(kPayload), "Обновление скачалось не полностью: "},
      {"/cut-at-head", sha256_hex(kPayload), "Обновление скачалось не полностью: "},
      {"/204", sha256_hex(""), "Скачался не установщик Windows — обновление отменено"},
      {"/one", sha256_hex("\x7f"), "Скачался не установщик Windows — обновление отменено"},
      {"/mz", sha256_hex(mz), "Скачался не установщик Windows — обновление отменено"},
      {"/ok", sha256_hex(kElf), "Файл обновления не совпал с контрольной суммой — он повреждён или подменён"},
      {"/to-http", sha256_hex(kPayload), "Не удалось скачать обновление: "},
      // Exactly the executable signature passes that check and its digest, but carries no
      // release signature; nor does a program signed with another key.
      {"/elf", sha256_hex(kElf), kNotSigned},
      {"/unsigned", sha256_hex(unsigned_program), kNotSigned},
      {"/other-key", sha256_hex(other_signed), kNotSigned},
      {"/other-key", sha256_hex(kPayload), "Файл обновления не совпал с контрольной суммой — он повреждён или подменён"},
  };
  // The older file is written before the first download, and an ofstream does not create missing
  // folders.
  ASSERT_TRUE(env_root_.files().ensure_user_temp_dir().ok());
  for (const auto& c : cases) {
    // Written anew for each row, so every refusal is tested against an existing file of the same
    // name.
    std::ofstream(temp() / kPart, std::ios::binary) << "older";
    Result<std::string> r = part(c.path, c.sha);
    ASSERT_FALSE(r.ok()) << c.path;
    // A message ending in ": " is a prefix followed by the client's own description, whose wording
    // is not pinned; the size check makes sure that something follows.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(r.error().joined(), StartsWith(c.message)) << c.path;
      EXPECT_GT(r.error().joined().size(), c.message.size()) << c.path;
    } else {
      EXPECT_EQ(r.error().joined(), c.message) << c.path;
    }
    // The older content and the exact listing together show that nothing was replaced and no
    // partial file stayed.
    EXPECT_EQ(read_file(temp() / kPart), "older") << c.path;
    EXPECT_EQ(temp_files(), std::vector<std::string>{kPart}) << c.path;
  }
}

TEST_F(UpdateDownloadTest, RequestFailuresCarryTheClientsDescription) {
  // Builds a chain in which /r11 leads to /r10 and so on down to /r0, which answers with the
  // payload. The number in the path is therefore the count of redirects: ten succeed, eleven fail.
  for (int i = 1; i <= 11; ++i) {
    // `i` is captured by value, because the handler runs after the loop variable is gone.
    server_.route("/r" + std::to_string(i), [i](testing::Exchange& ex) {
      ex.respond("302 Found", "", true, "Location: /r" + std::to_string(i - 1) + "\r\n");
    });
  }
  server_.route("/r0", [](testing::Exchange& ex) { ex.respond("200 OK", kPayload); });
  const std::string good = sha256_hex(kPayload);

  EXPECT_TRUE(part("/r10", good).ok());  // ten redirects are followed

  DownloadEnv untrusted;  // the server's root is not among the system's
  untrusted.files = &env_root_.files();
  untrusted.https = &env_root_.https();
  struct Case {
    std::string url;
    const DownloadEnv* env;
  } cases[] = {
      {"https://", &env_},
      {server_.url("/r11"), &env_},
      {server_.url("/ok"), &untrusted},
  };
  for (const auto& c : cases) {
    Result<std::string> r = download_update_part(c.url, good, kPart, *c.env);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_THAT(r.error().joined(), StartsWith("Не удалось скачать обновление: ")) << c.url;
    EXPECT_GT(r.error().joined().size(), std::string("Не удалось скачать обновление: ").size());
  }
  // The one file is from the /r10 success; the three failures added nothing.
  EXPECT_EQ(temp_files(), std::vector<std::string>{kPart});
}

// Two bounds are told apart: the stall limit for a transfer that stops moving and the connect
// limit for a handshake that does not finish. A stop request must cut through both.
TEST_F(UpdateDownloadTest, AStalledServerEndsTheDownloadWithAnErrorAndAStopEndsItAtOnce) {
  // Sends nothing at all, so the failure is reported as a failed request; /half sends its head and
  // 7 of the 100000 bytes, so it is reported as incomplete.
  server_.route("/silent", [&](testing::Exchange&) { held_.hold(); });
  server_.route("/half", [&](testing::Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n" + kElf + "abc");
    held_.hold();
  });
  // A server that takes the connection and never answers the TLS handshake: the kernel
  // accepts for it, nobody reads.
  std::uint16_t mute_port = 0;
  // The call fills in mute_port, which the URL below needs. The listener belongs to this test and
  // is closed at its end.
  const int mute = testing::listen_on_loopback(mute_port);
  const std::string mute_url = "https://127.0.0.1:" + std::to_string(mute_port) + "/x";

  // The body's stall is short here; the connect keeps a bound of its own, so a handshake slowed
  // by a loaded machine is not taken for a stalled body.
  env_.stall_timeout = std::chrono::seconds(2);
  const std::string good = sha256_hex(kPayload);
  const struct {
    std::string url;
    std::chrono::seconds connect;
    std::string prefix, curl_words;
  } cases[] = {
      {server_.url("/silent"), DOWNLOAD_CONNECT_TIMEOUT, "Не удалось скачать обновление: ", "too slow"},
      {server_.url("/half"), DOWNLOAD_CONNECT_TIMEOUT, "Обновление скачалось не полностью: ", "too slow"},
      {mute_url, std::chrono::seconds(2), "Не удалось скачать обновление: ", "timeout"},
  };
  for (const auto& c : cases) {
    // The first two rows keep the usual connect bound, so the 2 second stall has to end them; the
    // mute server never gets past the handshake, so there the connect bound does.
    env_.connect_timeout = c.connect;
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> r = download_update_part(c.url, good, kPart, env_);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_THAT(r.error().joined(), StartsWith(c.prefix)) << c.url;
    // The client's own words tell which bound ended the transfer, which the prefix alone would
    // not.
    EXPECT_THAT(r.error().joined(), HasSubstr(c.curl_words)) << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.url;
  }

  // A connect slower than the stall (here through a proxy that answers late) is no stall.
  {
    // The 3 second delay is longer than the 2 second stall limit, so this download succeeds only
    // if connecting is not counted as a stall.
    testing::ConnectProxy slow(std::chrono::milliseconds(3000));
    DownloadEnv via = env_;
    via.read_proxy = [&] { return SavedProxy{1, "127.0.0.1:" + std::to_string(slow.port()), ""}; };
    via.connect_timeout = DOWNLOAD_CONNECT_TIMEOUT;
    Result<std::string> r = download_update_part(server_.url("/ok"), good, kPart, via);
    EXPECT_TRUE(r.ok()) << r.error().joined();
    std::error_code ignored;
    // Takes away the successful download so that the listing at the end can be expected empty; the
    // error_code form does not throw if the file is missing.
    fs::remove(temp() / kPart, ignored);
  }

  // The program's end does not wait for the stall nor for the connect's bound: a stop ends the
  // transfer in either long before they would.
  env_.stall_timeout = std::chrono::seconds(30);
  // Both bounds are now 30 seconds, so an end within 10 can be put down to the stop requested
  // after 300 ms.
  env_.connect_timeout = std::chrono::seconds(30);
  for (const std::string& url : {server_.url("/half"), mute_url}) {
    // A new source for each URL, since a stop once requested cannot be taken back. It is declared
    // before `stopper`, so it is destroyed after it, and the action refers to it.
    std::stop_source stop;
    env_.stop = stop.get_token();
    const auto start = std::chrono::steady_clock::now();
    auto stopper = platform::testing::meanwhile(std::chrono::milliseconds(300), [&] { stop.request_stop(); });
    Result<std::string> stopped = download_update_part(url, good, kPart, env_);
    ASSERT_FALSE(stopped.ok()) << url;
    // The same message in both phases, without the request or incomplete prefix, so a stop does
    // not look like a network failure.
    EXPECT_EQ(stopped.error().joined(), "Скачивание обновления прервано: программа завершается") << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << url;
  }
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  testing::close_listener(mute);
}

TEST_F(UpdateDownloadTest, NowhereToSaveComesAfterTheContentChecks) {
  const std::string good = sha256_hex(kPayload);
  // An empty name: the destination is the folder itself.
  Result<std::string> empty = part("/ok", good, "");
  // The empty name passes the name rule, so the error speaks of saving and not of a bad name.
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().joined(), StartsWith("Некуда сохранить обновление: "));
  EXPECT_TRUE(temp_files().empty());

  // A mismatch still wins over a folder that cannot be used.
  fs::remove_all(temp());
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", temp());
  Result<std::string> mismatch = part("/ok", sha256_hex("other"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().joined(),
            "Файл обновления не совпал с контрольной суммой — он повреждён или подменён");

}

// Whoever took the folder's name first must not stop the person's updates for good, nor be
// handed the file.
TEST_F(UpdateDownloadTest, ATakenTemporaryFolderGivesWayToAPrivateOneOfThePersonsOwn) {
  const std::string good = sha256_hex(kPayload);
  fs::create_directories(root_ / "elsewhere");
  struct Case {
    const char* what;
    std::function<void()> plant;
    // True where the named folder itself is used after its permissions are tightened; false where
    // a link or a file holds the name and another folder must serve.
    bool in_named_folder;
  } cases[] = {
      {"a planted link", [&] { fs::create_symlink(root_ / "elsewhere", temp()); }, false},
      {"a file in its place", [&] { std::ofstream(temp()) << "x"; }, false},
      {"the person's own folder left open",
       [&] {
         fs::create_directory(temp());
         fs::permissions(temp(), fs::perms::all);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case planted. On a link it deletes the link and not its target, so
    // "elsewhere" is there for each case.
    fs::remove_all(temp());
    c.plant();
    Result<std::string> r = part("/ok", good);
    ASSERT_TRUE(r.ok()) << r.error().joined();
    const fs::path saved(*r);
    EXPECT_EQ(saved.filename(), kPart);
    EXPECT_EQ(saved.parent_path() == temp(), c.in_named_folder);
    // A replacement folder must lie beside the named one, under the same parent.
    EXPECT_EQ(saved.parent_path().parent_path(), temp().parent_path());
    // symlink_status does not follow links, so the mode read here is that of the entry itself and
    // not of something it points to.
    EXPECT_EQ(fs::symlink_status(saved.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(read_file(saved), kPayload);
    // Nothing was written through the planted link.
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  }
}

TEST_F(UpdateDownloadTest, WriteFailureIsReportedAfterTheChecksAndLeavesNothing) {
  // Built on the same environment as env_root_, so both see one temporary folder: the faults go in
  // through `faulty`, and temp_files() still looks in the right place.
  platform::testing::TestEnv faulty(env_root_.scratch().environment());
  env_.files = &faulty.files();
  faulty.plan().fail_every(platform::testing::kFilesFacility, "partial_write", {.status = EFBIG});
  Result<std::string> r = part("/ok", sha256_hex(kPayload));
  // Run before any assertion so that the failure count below covers both downloads.
  Result<std::string> mismatch = part("/ok", sha256_hex("other"));

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "Не удалось сохранить обновление: " + platform::os_error_text(EFBIG));
  // Two failures for two downloads: the mismatched one hit the write error as well and still
  // reports the digest. A write error is therefore held back until the content has been judged,
  // and is not tried again.
  EXPECT_EQ(faulty.plan().failures(platform::testing::kFilesFacility, "partial_write"), 2);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().joined(),
            "Файл обновления не совпал с контрольной суммой — он повреждён или подменён");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(UpdateDownloadTest, SizeLimitHoldsAtExactlyTheLimitDeclaredAndReceived) {
  // Built before the memory reading, so the cost of signing and hashing it stays out of the
  // measured growth.
  const BigBody limit(UPDATE_FILE_LIMIT);
  server_.route("/limit", [&](testing::Exchange& ex) {
    ex.respond_stream(UPDATE_FILE_LIMIT, UPDATE_FILE_LIMIT,
                      [&](std::uint64_t off, char* out, std::size_t n) { limit.fill(off, out, n); });
  });
  // No length is declared here, so the excess byte shows only while receiving. The body has no
  // signature block either, and any check other than the size would give a different message.
  server_.route("/over", [](testing::Exchange& ex) {
    ex.respond_stream(UPDATE_FILE_LIMIT + 1, std::nullopt, BigBody::fill_program);
  });

  // The figure is a high-water mark, so the difference is the growth during this one download; up
  // to 64 × 1024 KiB = 64 MiB is allowed. The server's threads run in this process, so their
  // buffers count too. The values go unused where the comparison is compiled out.
  [[maybe_unused]] const std::uint64_t before = platform::testing::peak_resident_kib();
  Result<std::string> exact = part("/limit", limit.digest);
  [[maybe_unused]] const std::uint64_t after = platform::testing::peak_resident_kib();
  ASSERT_TRUE(exact.ok()) << exact.error().joined();
  EXPECT_EQ(fs::file_size(*exact), UPDATE_FILE_LIMIT);
#ifndef __SANITIZE_ADDRESS__
  // Received into the file as it arrives, not held in memory (the peak is in KiB). Under
  // AddressSanitizer freed blocks wait in quarantine, so the figure says nothing there.
  EXPECT_LT(after - before, 64u * 1024);
#endif
  // Clears the accepted file so that the empty listing at the end speaks for the refused one.
  fs::remove(*exact);

  // Refused on its length, before any digest.
  Result<std::string> over = part("/over", std::string(64, 'a'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().joined(), "Файл обновления неправдоподобно велик");
  EXPECT_TRUE(temp_files().empty());
}

// Both downloads share env_ and the temporary folder, so neither may disturb the other's partial
// file. The bare program names, without a version, are accepted as well.
TEST_F(UpdateDownloadTest, TwoPartsDownloadAtOnce) {
  const std::string service = signed_by(kKey, kElf + "service", kService);
  server_.route("/service", [&](testing::Exchange& ex) { ex.respond("200 OK", service); });
  // Placeholders, since a Result holds a value or an error. Each thread writes its own one, and
  // the test reads them after both joins.
  Result<std::string> a = Error("not run"), b = Error("not run");
  std::thread ta([&] { a = part("/ok", sha256_hex(kPayload), "mirvel-desktop"); });
  std::thread tb([&] { b = part("/service", sha256_hex(service), "mirvel-service"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error().joined();
  ASSERT_TRUE(b.ok()) << b.error().joined();
  EXPECT_EQ(read_file(*a), kPayload);
  EXPECT_EQ(read_file(*b), service);
  EXPECT_EQ(temp_files(), (std::vector<std::string>{"mirvel-desktop", "mirvel-service"}));
}

// A makers-signed file is saved only under the name of the program it was signed as, so one
// program's release never passes as the other's.
TEST_F(UpdateDownloadTest, AFileMustBeSignedAsTheProgramItsNameTells) {
  const std::string service = signed_by(kKey, kElf + "service", kService);
  server_.route("/service", [&](testing::Exchange& ex) { ex.respond("200 OK", service); });
  struct Case {
    std::string path, sha, name;  // an empty name: the installer of version 2.0
    bool saved;
  } cases[] = {
      {"/ok", sha256_hex(kPayload), "mirvel-desktop-2.0.exe", true},
      {"/service", sha256_hex(service), "mirvel-service-2.0.exe", true},
      {"/setup", sha256_hex(kInstaller), "", true},
      {"/service", sha256_hex(service), "mirvel-desktop-2.0.exe", false},
      {"/ok", sha256_hex(kPayload), "mirvel-service-2.0.exe", false},
      {"/setup", sha256_hex(kInstaller), "mirvel-desktop-2.0.exe", false},
      {"/ok", sha256_hex(kPayload), "", false},
      {"/ok", sha256_hex(kPayload), "mirvel-desktopX.exe", false},
      {"/ok", sha256_hex(kPayload), "update.exe", false},
  };
  // Every digest is right, so the name alone decides. "mirvel-desktopX.exe" shows that beginning
  // with the program's name is not enough; the accepted longer names go on with a hyphen.
  for (const auto& c : cases) {
    Result<std::string> r = c.name.empty() ? download_update(server_.url(c.path), c.sha, "2.0", env_)
                                           : part(c.path, c.sha, c.name);
    EXPECT_EQ(r.ok(), c.saved) << c.path << " as " << c.name;
    if (!c.saved && !r.ok()) {
      EXPECT_EQ(r.error().joined(), kOtherProgram) << c.path << " as " << c.name;
    }
    // Removed at once so that the empty listing holds after accepted and refused rows alike.
    if (r.ok()) fs::remove(*r);
    EXPECT_TRUE(temp_files().empty()) << c.path << " as " << c.name;
  }
}

// The installer is saved under the version the page asked for, so it must be signed as that
// version: a release of another version, older or newer, is refused and leaves nothing behind.
TEST_F(UpdateDownloadTest, AnInstallerMustBeSignedAsTheVersionAskedFor) {
  const std::string other = signed_by(kKey, kElf + " an installer", ReleaseSubject{"mirvel-setup", "9.9.1"});
  server_.route("/other", [&](testing::Exchange& ex) { ex.respond("200 OK", other); });
  struct Case {
    std::string path, sha, version;
    bool saved;
  } cases[] = {
      {"/setup", sha256_hex(kInstaller), "2.0", true},
      {"/other", sha256_hex(other), "9.9.1", true},
      {"/other", sha256_hex(other), "0.0.1", false},
      {"/setup", sha256_hex(kInstaller), "2.0.0", false},
      {"/setup", sha256_hex(kInstaller), "", false},
  };
  for (const auto& c : cases) {
    Result<std::string> r = download_update(server_.url(c.path), c.sha, c.version, env_);
    EXPECT_EQ(r.ok(), c.saved) << c.path << " as " << c.version;
    if (!c.saved && !r.ok()) {
      EXPECT_EQ(r.error().joined(), "Файл обновления подписан Mirvel для другой версии — обновление отменено")
          << c.path << " as " << c.version;
    }
    if (r.ok()) fs::remove(*r);
    EXPECT_TRUE(temp_files().empty()) << c.path << " as " << c.version;
  }
}

// The proxy records each target it is asked to connect to, so the count of targets tells whether a
// download went through it or straight to the server.
TEST_F(UpdateDownloadTest, GoesThroughTheSystemProxyUnlessTheHostIsBypassed) {
  testing::ConnectProxy proxy;
  const std::string server = "http=127.0.0.1:" + std::to_string(proxy.port()) +
                             ";https=127.0.0.1:" + std::to_string(proxy.port());
  platform::testing::TestEnv env(env_root_.scratch().environment());
  // Built before any setting is written and used for all three downloads. The later changes still
  // take effect, so the settings are read at each download and not once here.
  DownloadEnv system_proxy = system_download_env(env);  // reads Internet Settings
  // The system's environment knows neither the test server's root nor the test key, so both are
  // put in by hand.
  system_proxy.extra_root_pem = server_.root_pem();
  system_proxy.release_key = kKey.public_key;

  set_internet_settings(env.memory_registry(), 1, server, "localhost;<local>");
  Result<std::string> via = download_update_part(server_.url("/ok"), sha256_hex(kPayload), kPart, system_proxy);
  ASSERT_TRUE(via.ok()) << via.error().joined();
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});

  // Now 127.* covers the host, so the proxy is passed by.
  set_internet_settings(env.memory_registry(), 1, server, "localhost;127.*");
  EXPECT_TRUE(download_update_part(server_.url("/ok"), sha256_hex(kPayload), kPart, system_proxy).ok());
  // The server text stays in place and the switch is off, so the switch alone must decide.
  set_internet_settings(env.memory_registry(), 0, server, "");
  EXPECT_TRUE(download_update_part(server_.url("/ok"), sha256_hex(kPayload), kPart, system_proxy).ok());
  // Still the one target from the first download, so the other two went direct.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

// A test build hands the throw-away root of MIRVEL_TEST_API_CA to the update downloads; an unset
// or unreadable one gives none.
TEST_F(UpdateDownloadTest, TheTestRootForDownloadsComesFromTheTestBuildsVariable) {
  const fs::path root_file = root_ / "root.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(root_file) << server_.root_pem();
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {"the root's file", root_file.string(), server_.root_pem()},
      {"a missing file", (root_ / "missing.pem").string(), ""},
      {"unset", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ProcessEnvironment environment;
    // No value leaves the variable unset, which is not the same as setting it to an empty text.
    if (c.value) environment.set("MIRVEL_TEST_API_CA", *c.value);
    EXPECT_EQ(test_download_root_pem(env_root_.files(), environment), c.expected);
  }
}

// A code without a standard phrase keeps its number, which the refusal message for the /599 answer
// above relies on.
TEST(StatusLineTextTest, StandardPhrasesOrUnknown) {
  EXPECT_EQ(status_line_text(404), "404 Not Found");
  EXPECT_EQ(status_line_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_line_text(301), "301 Moved Permanently");
  EXPECT_EQ(status_line_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_line_text(0), "0 <unknown status code>");
}

// A launcher that records what it was asked and answers a chosen code.
struct RecordingLauncher {
  std::intptr_t answer = platform::kShellStarted;
  std::vector<platform::ShellExecuteRequest> asked;
  // The returned function holds a pointer to this object, so the recorder must outlive it and stay
  // where it is.
  platform::ShellLauncher launcher() {
    return [this](const platform::ShellExecuteRequest& r) {
      asked.push_back(r);
      return answer;
    };
  }
};

// Follows the shell's rule that a code above 32 means started: 33 is the lowest success and 32 the
// highest failure. Code 5, access denied, has a message of its own; the others show their number,
// negative ones included.
TEST(LaunchUpdateTest, StartsTheInstallerWithUpdateAndMapsTheShellsAnswer) {
  platform::testing::TestEnv env;
  const fs::path installer = env.scratch().dir() / "mirvel-setup-2.0";
  // The content does not begin with the executable signature and the launch still succeeds, so
  // that check belongs to the download and is not repeated here.
  const std::string setup = signed_by(kKey, "the installer", kSetup);
  std::ofstream(installer, std::ios::binary) << setup;
  SavedInstaller saved;
  // Records the path, version, digest and key of the saved file; launch_update gets this record
  // along with the path to start.
  saved.keep({installer, "2.0", sha256_hex(setup), kKey.public_key});
  struct Case {
    std::intptr_t code;
    std::string message;  // "" for success
  } cases[] = {
      {33, ""},
      {42, ""},
      {5, "Нужно разрешение Windows: без него обновление не установится"},
      {2, "Не удалось запустить установщик (код 2)"},
      {32, "Не удалось запустить установщик (код 32)"},
      {0, "Не удалось запустить установщик (код 0)"},
      {-1, "Не удалось запустить установщик (код -1)"},
  };
  for (const auto& c : cases) {
    RecordingLauncher rec{c.code, {}};
    Status s = launch_update(env.files(), saved, installer.string(), rec.launcher());
    EXPECT_EQ(s.ok(), c.message.empty()) << c.code;
    if (!s.ok()) {
      EXPECT_EQ(s.error().joined(), c.message);
    }
    // A new recorder for each row, so exactly one request also means that a refused start is not
    // tried again.
    ASSERT_EQ(rec.asked.size(), 1u);
    EXPECT_EQ(rec.asked[0], (platform::ShellExecuteRequest{"open", installer, "/UPDATE",
                                                           platform::ShowWindow::Normal}));
  }

  // The recorder's default answer is success, so the error can come only from the file check,
  // before the shell is asked.
  RecordingLauncher rec;
  fs::remove(installer);
  Status gone = launch_update(env.files(), saved, installer.string(), rec.launcher());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().joined(), "Файл обновления пропал до запуска");
  EXPECT_TRUE(rec.asked.empty());
}

TEST(InstallServiceTest, StartsTheServiceBesideTheProgramElevated) {
  // Makes the function that tells where the running program is. `dir` is captured by value, so the
  // result outlives the call; the service is looked for in that path's parent folder.
  auto exe_in = [](fs::path dir) {
    return [dir]() -> Result<fs::path> { return dir / "mirvel-desktop"; };
  };
  const fs::path bin = MIRVEL_TEST_BIN_DIR;  // mirvel-service is built there
  // Without the built service each row below would fail as a missing file and say nothing about
  // the shell's codes.
  ASSERT_TRUE(fs::exists(bin / "mirvel-service"));

  struct Case {
    std::intptr_t code;
    std::string message;
  } cases[] = {
      {42, ""},
      {5, "Нужно разрешение Windows: без него служба не установится"},
      {31, "Не удалось запустить установку службы (код 31)"},
  };
  platform::testing::TestEnv env;
  for (const auto& c : cases) {
    RecordingLauncher rec{c.code, {}};
    Status s = install_service(env.files(), rec.launcher(), exe_in(bin));
    EXPECT_EQ(s.ok(), c.message.empty()) << c.code;
    if (!s.ok()) {
      EXPECT_EQ(s.error().joined(), c.message);
    }
    ASSERT_EQ(rec.asked.size(), 1u);
    // "runas" is the Windows verb that asks for elevation, and the window is hidden; the installer
    // above is started with "open" and a normal window.
    EXPECT_EQ(rec.asked[0], (platform::ShellExecuteRequest{"runas", bin / "mirvel-service", "install",
                                                           platform::ShowWindow::Hidden}));
  }

  RecordingLauncher rec;
  Status missing = install_service(env.files(), rec.launcher(), exe_in("/nonexistent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().joined(), "Файл службы не найден рядом с приложением. Переустановите Mirvel.");
  // If the program's own path cannot be found, that error is passed on. The expected text is the
  // cause alone, without the context added around it.
  Status no_exe = install_service(env.files(), rec.launcher(), []() -> Result<fs::path> {
    return Error("No such file or directory (os error 2)").context("не удалось узнать путь программы");
  });
  ASSERT_FALSE(no_exe.ok());
  EXPECT_EQ(no_exe.error().joined(), "No such file or directory (os error 2)");
  // Covers both failures: neither a missing service nor an unknown program path gets as far as the
  // shell.
  EXPECT_TRUE(rec.asked.empty());
}

}  // namespace
}  // namespace mirvel::desktop
