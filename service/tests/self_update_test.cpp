/*
 * Tests how an update replaces the desktop and service programs in an install folder, from the
 * checks on downloaded files to the relaunch and the clean-up at the next start. The fixture signs
 * two tiny programs for release 1.4 and installs them; a swap test then builds a request of paths
 * and digests, runs swap_in and looks at what the folder holds afterwards. Waiting, launching and
 * ageing of backups are driven through hooks with a fake clock, so no test really sleeps. The step
 * observer is state shared by the whole process, so the test that sets it must also clear it.
 */
#include "service/self_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <sstream>
#include <thread>

#include "core/sha256.h"
#include "core/update_file_limit.h"
#include "platform/executable_format.h"
#include "platform/paths.h"
#include "platform/testing/file_links.h"
#include "platform/testing/test_env.h"
#include "platform/testing/test_signing.h"
#include "platform/testing/read_file.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using platform::testing::read_file;

// The platform layer gives the file names, so the backup, staging and log names built from them
// below follow the system the tests run on.
const std::string kDesktop = platform::exe_file_name("mirvel-desktop");
const std::string kService = platform::exe_file_name("mirvel-service");

// The start of a program of this system (Linux: ELF; Windows: "MZ"), then some code.
std::string program_start() {
  // The literal is split because a hex escape takes every hex digit after it: in "\x7fELF" the E
  // would be read as part of the number.
  for (const std::string magic : {"\x7f" "ELF", "MZ"}) {
    // The zeros come from the count constructor, as a literal would end at its first NUL. With the
    // ELF magic the result is 4 + 60 + 2 = 66 bytes, so byte 10, which a later test flips, lies in
    // the zeros and not in the magic.
    if (platform::has_executable_signature(magic)) return magic + std::string(60, '\0') + "\x90\xC3";
  }
  // On a system that knows neither magic the empty string goes to SetUp, which checks the
  // signature before going on.
  return {};
}

// The signature of the other system's programs.
std::string other_system_program() {
  // The reverse of the search above: the first magic this system does not accept, so "MZ" on
  // Linux.
  for (const std::string magic : {"\x7f" "ELF", "MZ"}) {
    if (!platform::has_executable_signature(magic)) return magic;
  }
  return {};
}

// Binary mode keeps Windows from rewriting line ends, which would break digests taken from the
// bytes in memory. The stream closes on return, so the file is complete for whoever reads it next.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A sorted listing of a folder with each file's content digest, to see that nothing changed.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The digest shows a change of content under an unchanged name. is_regular_file follows links,
    // so a link to a file is listed with its target's digest, and anything that is not a regular
    // file reads as "dir".
    out.push_back(e.path().filename().string() + ":" +
                  (e.is_regular_file() ? sha256_hex(read_file(e.path())) : std::string("dir")));
  }
  // Directory iteration has no set order; without the sort two listings of the same folder could
  // differ.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test an install folder with two signed programs, a download folder beside it and a
// release key pair of its own. Tests change single fields of a valid request, so a refusal can be
// traced to that one change.
class SelfUpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The random number keeps runs at the same time apart, and the test's name tells whose folder
    // it is.
    root_ = fs::path(::testing::TempDir()) / ("self-update-" + std::to_string(std::random_device{}()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    install_ = root_ / "install";
    dl_ = root_ / "dl";
    fs::create_directories(install_);
    fs::create_directories(dl_);
    elf_ = program_start();
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on with a
    // program the system would not recognise.
    ASSERT_TRUE(platform::has_executable_signature(elf_));
    key_ = testing::fresh_key_pair();
    // Signing reads key_ and elf_, so both must be set before this. The two programs differ in
    // their last words, which gives them different digests.
    old_app_ = sign_app(elf_ + "old desktop", kInstalled);
    old_service_ = sign_service(elf_ + "old service", kInstalled);
    write_file(desktop(), old_app_);
    write_file(service(), old_service_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The release both installed files are signed for, and the one swap_in passes as the current
  // version. The default of 2.0 for newly signed files lies above it.
  static constexpr const char* kInstalled = "1.4";
  // The signature covers a program name and a version as well as the bytes. The name is the bare
  // "mirvel-desktop", not the file name in kDesktop.
  std::string sign_app(std::string_view program, const std::string& version = "2.0") const {
    return testing::signed_program(program, key_.private_pem, {"mirvel-desktop", version});
  }
  std::string sign_service(std::string_view program, const std::string& version = "2.0") const {
    return testing::signed_program(program, key_.private_pem, {"mirvel-service", version});
  }
  // The update code gets the public half of the key alone, so a file signed with another fresh
  // pair must fail here.
  Result<UpdateFlags> swap_in(const pipe::UpdateRequest& r) {
    return swap_in_update(env_.files(), r, install_, key_.public_key, kInstalled);
  }

  fs::path desktop() const { return install_ / kDesktop; }
  fs::path service() const { return install_ / kService; }

  // Writes a downloaded file and gives its path.
  std::string download(const std::string& name, const std::string& bytes) {
    // The same name is written over on each call, so a later request replaces the files an earlier
    // one points to.
    fs::path p = dl_ / name;
    write_file(p, bytes);
    return p.string();
  }

  // The digests are taken from the bytes passed in, so the request is consistent until a test
  // changes a field. A test that changes the version must also have its new files signed for that
  // version.
  pipe::UpdateRequest request(const std::string& app, const std::string& service_bytes) {
    pipe::UpdateRequest r;
    r.version = "2.0";
    r.app_path = download("app", app);
    r.app_sha256 = sha256_hex(app);
    r.service_path = download("svc", service_bytes);
    r.service_sha256 = sha256_hex(service_bytes);
    return r;
  }

  // Both folders lie under root_, so removing root_ clears everything a test wrote. elf_ holds
  // whatever program_start returned, which on Windows begins with "MZ".
  fs::path root_, install_, dl_;
  platform::testing::TestEnv env_;
  std::string elf_, old_app_, old_service_;
  ReleaseKeyPair key_;
};

// The request asks for 2.0 while both files are signed for 1.4, and it still passes: a file equal
// to the installed one is not held to the version of the update.
TEST_F(SelfUpdateTest, EqualFilesAreAlreadyCurrentAndTouchNothing) {
  pipe::UpdateRequest r = request(old_app_, old_service_);
  for (auto& c : r.app_sha256) c = static_cast<char>(std::toupper(c));  // compared ignoring case
  r.service_sha256 = "  " + r.service_sha256 + "\n";                     // and trimmed
  auto before = listing(install_);
  auto flags = swap_in(r);
  ASSERT_TRUE(flags.ok()) << flags.error().joined();
  EXPECT_FALSE(flags->desktop_changed);
  EXPECT_FALSE(flags->service_changed);
  EXPECT_EQ(listing(install_), before);
}

// Each row must be refused with its exact message and leave the folder's listing unchanged. The
// rows where the desktop is good and the service is bad show that both files are checked before
// either is swapped.
TEST_F(SelfUpdateTest, RefusedFilesLeaveTheInstallFolderAsItWas) {
  const std::string good = sign_app(elf_ + "new");
  const std::string good_service = sign_service(elf_ + "new");
  // The link may be made before its target exists. The next line fills the target with a properly
  // signed program, so that row is refused for being a link and not for its content.
  const bool linked = platform::testing::make_file_link(dl_ / "real", dl_ / "link");  // wine makes none
  write_file(dl_ / "real", good);
  // The name and version are right and the signature is well formed, but the key is another one,
  // so the signature check alone can refuse this file.
  const std::string other_signed =
      testing::signed_program(elf_ + "new", testing::fresh_key_pair().private_pem, {"mirvel-desktop", "2.0"});
  std::string tampered = good_service;
  // One flipped bit among the zeros leaves the magic and the end of the file alone. request()
  // takes the digest of the tampered bytes, so the digest matches and the refusal comes from the
  // signature.
  tampered[10] = static_cast<char>(tampered[10] ^ 1);
  // The version comes last with a default, so rows that keep 2.0 can leave it out.
  struct Case {
    std::string app, service;
    bool app_link = false;
    bool app_missing = false;
    std::string wrong_app_digest;
    std::string message;  // with {app} and {svc} standing for the paths
    std::string version = "2.0";
  };
  const std::string& gs = good_service;
  // Some rows fix the order and strictness of the checks. With text for both files only {app} is
  // reported. A changed last byte reads as no signature at all, while a changed program byte reads
  // as a signature that does not match. The signed version must equal the requested one as
  // written: 2.0 is refused for 2.0.0. A version below 1.4 is refused even when the signatures
  // agree with it.
  const Case cases[] = {
      {"just text", gs, false, false, "", "{app} - не программа Windows"},
      {elf_.substr(0, platform::executable_signature_size() - 1), gs, false, false, "", "{app} - не программа Windows"},
      {"", gs, false, false, "", "{app} - не программа Windows"},
      {good, gs, true, false, "", "{app} - не программа Windows"},
      {good, gs, false, true, "", "{app} - не программа Windows"},
      {good, other_system_program() + " but not here", false, false, "", "{svc} - не программа Windows"},
      {"text", "text", false, false, "", "{app} - не программа Windows"},
      {good, gs, false, false, std::string(64, 'a'), "сумма {app} не сошлась"},
      // The digests match, but the makers did not sign the file.
      {elf_ + "unsigned", gs, false, false, "", "{app} - нет подписи выпуска Mirvel"},
      {other_signed, gs, false, false, "", "{app} - подпись выпуска Mirvel не сошлась"},
      {good, elf_ + "unsigned", false, false, "", "{svc} - нет подписи выпуска Mirvel"},
      {good, gs.substr(0, gs.size() - 1) + "X", false, false, "", "{svc} - нет подписи выпуска Mirvel"},
      {good, tampered, false, false, "", "{svc} - подпись выпуска Mirvel не сошлась"},
      // Signed by the makers, but for another program or release than this update.
      {good, good, false, false, "", "{svc} - выпуск другой программы (mirvel-desktop), а не mirvel-service"},
      {gs, gs, false, false, "", "{app} - выпуск другой программы (mirvel-service), а не mirvel-desktop"},
      {good, gs, false, false, "", "{app} - подписан выпуск 2.0, а не версия обновления", "2.0.0"},
      {good, sign_service(elf_ + "later", "2.1"), false, false, "", "{svc} - подписан выпуск 2.1, а не версия обновления"},
      {sign_app(elf_ + "older", "1.3"), sign_service(elf_ + "older", "1.3"), false, false, "",
       "версия обновления ниже установленной 1.4", "1.3"},
      // Lower even when the files are the installed ones.
      {old_app_, old_service_, false, false, "", "версия обновления ниже установленной 1.4", "1.3.9"},
  };
  for (const auto& c : cases) {
    // Taken before the request is built, which writes to the download folder alone and so cannot
    // change this listing.
    auto before = listing(install_);
    pipe::UpdateRequest r = request(c.app, c.service);
    r.version = c.version;
    // Where the system made no link, the row has nothing to test and is skipped.
    if (c.app_link && !linked) continue;
    if (c.app_link) r.app_path = (dl_ / "link").string();
    if (c.app_missing) r.app_path = (dl_ / "missing").string();
    // Sixty-four letters "a" have the form of a digest, so the refusal is for the mismatch and not
    // for the shape of the value.
    if (!c.wrong_app_digest.empty()) r.app_sha256 = c.wrong_app_digest;
    auto flags = swap_in(r);
    ASSERT_FALSE(flags.ok());
    std::string want = c.message;
    // Both placeholders are five characters long, hence the 5. The paths are put in after the
    // overrides above, so the link and missing rows expect the path really sent.
    if (auto at = want.find("{app}"); at != std::string::npos) want.replace(at, 5, r.app_path);
    if (auto at = want.find("{svc}"); at != std::string::npos) want.replace(at, 5, r.service_path);
    EXPECT_EQ(flags.error().joined(), want);
    EXPECT_EQ(listing(install_), before) << want;
  }
}

TEST_F(SelfUpdateTest, TheSizeLimitIsInclusive) {
  // Writes just the magic and lets resize_file extend the file with zeros, so a file of the
  // limit's size need not be written out byte by byte. The size is exact, which the two checks
  // below depend on.
  auto sparse = [&](const std::string& name, uint64_t size) {
    fs::path p = dl_ / name;
    write_file(p, elf_.substr(0, platform::executable_signature_size()));
    fs::resize_file(p, size);
    return p.string();
  };
  pipe::UpdateRequest r = request(elf_ + "x", elf_ + "y");
  // One byte over the limit. The digest in the request still belongs to the small file, but the
  // expected message is about reading: the size is refused before the digest is compared.
  r.app_path = sparse("over", UPDATE_FILE_LIMIT + 1);
  auto over = swap_in(r);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().joined(), "не прочитать " + r.app_path + ": файл больше допустимого");

  // A file of exactly the limit is digested whole: it fails only on its digest.
  r.app_path = sparse("exact", UPDATE_FILE_LIMIT);
  auto exact = swap_in(r);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().joined(), "сумма " + r.app_path + " не сошлась");
  EXPECT_EQ(listing(install_).size(), 2u);  // no staging file left behind
}

// A changed desktop beside an unchanged service: only the desktop gets a backup, and the service
// passes although it is signed for 1.4, because its bytes equal the installed ones.
TEST_F(SelfUpdateTest, DesktopOnlyUpdateSwapsWithABackupAndRecordsThePendingVersion) {
  const std::string version = "2.0-\"beta\"\\";
  const std::string fresh = sign_app(elf_ + "new desktop", version);
  // The service stays as installed, signed for the installed release.
  pipe::UpdateRequest r = request(fresh, old_service_);
  r.version = version;
  auto flags = swap_in(r);
  ASSERT_TRUE(flags.ok()) << flags.error().joined();
  EXPECT_TRUE(flags->desktop_changed);
  EXPECT_FALSE(flags->service_changed);
  EXPECT_EQ(read_file(desktop()), fresh);
  EXPECT_EQ(read_file(install_ / (kDesktop + ".old")), old_app_);
  EXPECT_EQ(read_file(service()), old_service_);
  EXPECT_FALSE(fs::exists(install_ / (kService + ".old")));
  EXPECT_EQ(read_file(install_ / "update-pending.json"), "{\"version\":\"2.0-\\\"beta\\\"\\\\\"}");
#ifndef _WIN32
  // The download was created as a plain file without execute rights, so the swap has to set the
  // mode itself for the program to start.
  EXPECT_EQ(fs::status(desktop()).permissions() & fs::perms::all, fs::perms(0755));  // Windows has no mode
#endif
  EXPECT_EQ(read_file(r.app_path), fresh);  // the download stays where it was
  EXPECT_EQ(listing(install_).size(), 4u);  // desktop, backup, service, pending; no staging
}

TEST_F(SelfUpdateTest, AMissingInstalledDesktopCountsAsChangedAndGetsNoBackup) {
  fs::remove(desktop());
  pipe::UpdateRequest r = request(old_app_, old_service_);
  // Equal to the installed version, which is allowed, as only a lower one is refused. It must be
  // 1.4 because the missing desktop counts as changed, so its signed release is compared with the
  // request.
  r.version = kInstalled;
  auto flags = swap_in(r);
  ASSERT_TRUE(flags.ok()) << flags.error().joined();
  EXPECT_TRUE(flags->desktop_changed);
  EXPECT_FALSE(flags->service_changed);
  EXPECT_EQ(read_file(desktop()), old_app_);
  // With no old file to set aside there is nothing to back up, and that is not an error.
  EXPECT_FALSE(fs::exists(install_ / (kDesktop + ".old")));
}

// The desktop is swapped first, so a failure on the service leaves a new desktop beside the old
// service. The desktop is not rolled back, and the pending file stays.
TEST_F(SelfUpdateTest, AFailedServiceSwapKeepsTheNewDesktopAndThePendingFile) {
  // A backup slot that cannot be cleared makes moving the service aside fail.
  fs::create_directories(install_ / (kService + ".old") / "busy");
  const std::string fresh_app = sign_app(elf_ + "new desktop");
  auto flags = swap_in(request(fresh_app, sign_service(elf_ + "new service")));
  ASSERT_FALSE(flags.ok());
  // rfind with position 0 tests for a prefix. What follows the colon is the system's own wording,
  // which differs between systems.
  EXPECT_EQ(flags.error().joined().rfind("не отодвинуть " + service().string() + ": ", 0), 0u)
      << flags.error().joined();
  EXPECT_EQ(read_file(desktop()), fresh_app);
  EXPECT_EQ(read_file(service()), old_service_);
  EXPECT_TRUE(fs::exists(install_ / "update-pending.json"));
}

// The new service cannot be put in place once the old one is set aside: the old one is taken
// back to its own name, and no backup of it stays behind.
TEST_F(SelfUpdateTest, AServiceThatCannotBePutInPlaceIsTakenBack) {
  // The failure is planned for the service's path, so the desktop's own replacement goes through
  // and the service's fails after its old file was moved aside.
  env_.plan().fail_every(platform::testing::kFilesFacility, "replacement_commit", {.message = "диск отключён"},
                         service().string());
  const std::string fresh_app = sign_app(elf_ + "new desktop");
  auto flags = swap_in(request(fresh_app, sign_service(elf_ + "new service")));
  ASSERT_FALSE(flags.ok());
  EXPECT_EQ(flags.error().joined(), "не поставить " + service().string() + ": диск отключён");
  EXPECT_EQ(read_file(service()), old_service_);
  EXPECT_FALSE(fs::exists(install_ / (kService + ".old")));
  EXPECT_EQ(read_file(desktop()), fresh_app);
}

#ifdef _WIN32
// Tells the step check below whether an installed name may be missing for a moment during the
// swap.
constexpr bool kSwapLeavesAGap = true;
#else
constexpr bool kSwapLeavesAGap = false;
#endif

// What the install folder holds at each named step of an update.
struct StepRecord {
  // One report of the observer: the program being worked on, the step, the full content of both
  // installed files, and the backup of that program alone.
  std::string exe, step, desktop, service, backup;
};
// The observer's lambda captures nothing, so it reaches the test's local vector and folder through
// these two globals. Both must be set before the observer is.
std::vector<StepRecord>* recorded_steps = nullptr;
fs::path recorded_install;

TEST_F(SelfUpdateTest, AtEveryStepTheInstalledPathsNameWholePrograms) {
  const std::string new_app = sign_app(elf_ + "new desktop"), new_service = sign_service(elf_ + "new service");
  std::vector<StepRecord> steps;
  recorded_steps = &steps;
  recorded_install = install_;
  set_update_step_observer([](std::string_view exe, std::string_view step) {
    // The files are read inside the callback, while the update stands at that step; read later,
    // they would show just the final state. A file that is not there reads as "<missing>", which
    // the check below counts on.
    recorded_steps->push_back({std::string(exe), std::string(step), read_file(recorded_install / kDesktop),
                               read_file(recorded_install / kService),
                               read_file(recorded_install / (std::string(exe) + ".old"))});
  });
  auto flags = swap_in(request(new_app, new_service));
  // Cleared before the first assertion that can leave the test, because the vector it writes to is
  // a local and a later swap would still call it.
  set_update_step_observer(nullptr);
  ASSERT_TRUE(flags.ok()) << flags.error().joined();

  std::vector<std::string> names;
  for (const auto& s : steps) {
    // Reports of the same step in a row are folded into one name: staging, staging, staged becomes
    // staging, staged. The checks below still run for each report.
    if (names.empty() || names.back() != s.exe + ":" + s.step) names.push_back(s.exe + ":" + s.step);
    // Windows refuses a second name for a running program's file while a new one replaces it, so
    // there the program set aside has only its backup name until the new file takes its place.
    const bool aside = kSwapLeavesAGap && s.step == "backed-up";
    // A file counts as whole if it equals the old or the new program in full, so a half-written
    // one fails. The gap is allowed just for the program the step belongs to; the other must be
    // there even then.
    const auto whole = [&](const std::string& exe, const std::string& now, const std::string& old_one,
                           const std::string& new_one) {
      return now == old_one || now == new_one || (aside && s.exe == exe && now == "<missing>");
    };
    EXPECT_TRUE(whole(kDesktop, s.desktop, old_app_, new_app)) << s.exe << ":" << s.step;
    EXPECT_TRUE(whole(kService, s.service, old_service_, new_service)) << s.exe << ":" << s.step;
    if (s.step == "backed-up") {
      EXPECT_EQ(s.backup, s.exe == kDesktop ? old_app_ : old_service_);
    }
  }
  const std::string& d = kDesktop;
  const std::string& v = kService;
  // Both programs are staged before either is swapped, so a failure while staging the second one
  // still leaves both installed files alone. Then the desktop is finished completely before the
  // service is touched.
  EXPECT_EQ(names, (std::vector<std::string>{d + ":staging", d + ":staged", v + ":staging", v + ":staged",
                                             d + ":flushed", d + ":backed-up", d + ":replaced", v + ":flushed",
                                             v + ":backed-up", v + ":replaced"}));
  EXPECT_EQ(read_file(desktop()), new_app);
  EXPECT_EQ(read_file(service()), new_service);
  EXPECT_EQ(read_file(install_ / (kService + ".old")), old_service_);
}

// Sets staging leftovers beside things that merely resemble them. What is removed has a name built
// from one of the two programs or starting with ".staging-", and is not a folder.
TEST_F(SelfUpdateTest, StagingCopiesLeftByACrashAreRemoved) {
  write_file(install_ / (kService + ".tmp.0123456789abcdef"), "half a program");
  write_file(install_ / (kDesktop + ".tmp.fedcba9876543210"), "a whole program");
  write_file(install_ / ".staging-a1B2c3", "from an earlier version");
  (void)platform::testing::make_file_link(dl_ / "kept", install_ / (kDesktop + ".tmp.link"));  // wine makes none
  write_file(dl_ / "kept", "not ours to remove");
  fs::create_directory(install_ / ".staging-dir");
  write_file(install_ / "xray.tmp.0123456789abcdef", "not ours");
  remove_staging_copies(env_.files(), install_);
  // The four left are the two programs, the ".staging-dir" folder and the xray file. The link is
  // gone but its target stays, so the clean-up removes the link itself.
  EXPECT_EQ(listing(install_).size(), 4u) << ::testing::PrintToString(listing(install_));
  EXPECT_EQ(read_file(dl_ / "kept"), "not ours to remove");
  EXPECT_TRUE(fs::exists(install_ / ".staging-dir"));
  EXPECT_TRUE(fs::exists(install_ / "xray.tmp.0123456789abcdef"));
}

// Hooks with a clock that moves only when the update sleeps.
struct FakeWorld {
  // Moved by the sleep hook alone, so a time limit is reached after an exact number of sleeps. The
  // wall clock below stands still and serves to tell the age of backups.
  std::chrono::steady_clock::time_point t{};
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::from_time_t(1709622489);
  int sleeps = 0;
  bool desktop_running = true;
  std::vector<std::string> launched, restarted, log;
  Status launch_result = ok_status();
  // The lambdas hold this, so the FakeWorld must outlive the hooks and stay where it is. The stop
  // token is left at its default; a test that needs a stop sets its own.
  UpdateHooks hooks() {
    UpdateHooks h;
    h.desktop_running = [this] { return desktop_running; };
    h.now = [this] { return t; };
    h.wall_now = [this] { return wall; };
    h.sleep = [this](std::chrono::milliseconds d) {
      t += d;
      ++sleeps;
    };
    // The call is recorded before the result is returned, so a failed launch also counts as an
    // attempt.
    h.launch_desktop = [this](const fs::path& install) {
      launched.push_back(install.string());
      return launch_result;
    };
    h.start_restart = [this](const fs::path& exe) { restarted.push_back(exe.string()); };
    h.log = [this](std::string_view l) { log.emplace_back(l); };
    return h;
  }
};

// The flag passed to run_update picks the ending: true restarts the service and leaves the pending
// file for its next start, false launches the desktop and removes the file.
TEST_F(SelfUpdateTest, RunUpdateWaitsAtMostFifteenSecondsThenRestartsOrRelaunches) {
  write_file(install_ / "update-pending.json", "{}");
  FakeWorld w;
  run_update(env_.files(), true, install_, w.hooks());
  EXPECT_EQ(w.sleeps, 75);  // 15 s in 200 ms steps, the desktop never exited
  EXPECT_EQ(w.restarted, std::vector<std::string>{service().string()});
  EXPECT_TRUE(w.launched.empty());
  EXPECT_TRUE(fs::exists(install_ / "update-pending.json"));

  FakeWorld d;
  // With the desktop already gone there is no wait. The pending file is removed even though the
  // launch fails, and the failure is not logged.
  d.desktop_running = false;
  d.launch_result = Error("за компьютером сейчас никого нет");  // dropped without a trace
  run_update(env_.files(), false, install_, d.hooks());
  EXPECT_EQ(d.sleeps, 0);
  EXPECT_EQ(d.launched, std::vector<std::string>{install_.string()});
  EXPECT_TRUE(d.log.empty());
  EXPECT_FALSE(fs::exists(install_ / "update-pending.json"));
}

// The service stops while the desktop program still runs: nothing is started, and the pending
// file stays for the next start to finish the update.
TEST_F(SelfUpdateTest, AStopDuringTheWaitStartsNothingAndKeepsTheUpdatePending) {
  // The three ways into the wait: an update with the service changed, one without, and the
  // completion at start-up. A stop must end each in the same way.
  const std::function<void(const UpdateHooks&)> runs[] = {
      [&](const UpdateHooks& h) { run_update(env_.files(), true, install_, h); },
      [&](const UpdateHooks& h) { run_update(env_.files(), false, install_, h); },
      [&](const UpdateHooks& h) { finish_pending_update(env_.files(), install_, h); },
  };
  for (const auto& body : runs) {
    write_file(install_ / "update-pending.json", "{}");
    FakeWorld w;
    std::stop_source stop;
    UpdateHooks h = w.hooks();
    h.stop = stop.get_token();
    // Replaces the hook from FakeWorld with one that asks for the stop during the third sleep. A
    // count of exactly 3 shows that the wait looks at the token after a sleep and does not run on
    // to its 75 steps.
    h.sleep = [&](std::chrono::milliseconds d) {
      w.t += d;
      if (++w.sleeps == 3) stop.request_stop();
    };
    body(h);
    EXPECT_EQ(w.sleeps, 3);
    EXPECT_TRUE(w.restarted.empty());
    EXPECT_TRUE(w.launched.empty());
    EXPECT_TRUE(fs::exists(install_ / "update-pending.json"));
  }
}

TEST_F(SelfUpdateTest, StartUpRestoresMissingExecutablesAndDropsOldBackups) {
  // The state left when an update ends between moving the old desktop aside and putting the new
  // one in place.
  fs::rename(desktop(), install_ / (kDesktop + ".old"));
  write_file(install_ / (kService + ".old"), "old service backup");
  FakeWorld w;
  // Turns an age measured from the fake wall clock into a file time. A negative age gives a time
  // in the future.
  const auto written_at = [&](std::chrono::system_clock::duration before_now) {
    return fs::file_time_type::clock::from_sys(w.wall - before_now);
  };
  // One millisecond past the limit of 24 hours, so this backup is dropped; the second round below
  // tests the limit itself.
  fs::last_write_time(install_ / (kService + ".old"), written_at(24h + 1ms));
  finish_pending_update(env_.files(), install_, w.hooks());
  EXPECT_EQ(read_file(desktop()), old_app_);
  // Restoring a program is logged, while dropping an old backup leaves no line.
  EXPECT_EQ(w.log, std::vector<std::string>{"обновление: вернул прежний " + kDesktop});
  EXPECT_FALSE(fs::exists(install_ / (kService + ".old")));
  EXPECT_TRUE(w.launched.empty());  // nothing pending

  write_file(install_ / (kDesktop + ".old"), "fresh backup");
  write_file(install_ / (kService + ".old"), "a day old backup");
  fs::last_write_time(install_ / (kDesktop + ".old"), written_at(-1h));
  fs::last_write_time(install_ / (kService + ".old"), written_at(24h));
  finish_pending_update(env_.files(), install_, w.hooks());
  EXPECT_TRUE(fs::exists(install_ / (kDesktop + ".old")));  // a future write counts as age 0
  EXPECT_TRUE(fs::exists(install_ / (kService + ".old")));  // exactly the limit: kept
}

TEST_F(SelfUpdateTest, StartUpWithAPendingUpdateLaunchesTheDesktopAndDropsTheFile) {
  struct Case {
    Status launch;
    std::string line;
  };
  const Case cases[] = {
      {ok_status(), "обновление: приложение поднято"},
      {Error("за компьютером сейчас никого нет"),
       "обновление: приложение не поднято - за компьютером сейчас никого нет"},
  };
  for (const auto& c : cases) {
    // Written again for each case, because the call in the case before removed it.
    write_file(install_ / "update-pending.json", "{\"version\":\"2.0\"}");
    FakeWorld w;
    w.desktop_running = false;
    w.launch_result = c.launch;
    // One launch attempt is made and the file goes whatever its result, so a failed launch is not
    // tried again at the next start. Unlike run_update, this path logs the outcome.
    finish_pending_update(env_.files(), install_, w.hooks());
    EXPECT_EQ(w.launched.size(), 1u);
    EXPECT_EQ(w.log, std::vector<std::string>{c.line});
    EXPECT_FALSE(fs::exists(install_ / "update-pending.json"));
  }
}

TEST_F(SelfUpdateTest, AnInstallFolderThatCannotBeToldIsAPlainError) {
  platform::testing::TestEnv env;
  env.plan().fail_every(platform::testing::kPathsFacility, "current_exe", {.message = "нет /proc"});
  auto dir = update_install_dir(env);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().joined(), "нет /proc");
  // The same environment succeeds once the planned failure is lifted, so an earlier failure is not
  // remembered.
  env.plan().clear();
  EXPECT_TRUE(update_install_dir(env).ok());
}

// The start of the desktop program as the person at the machine; the system's own session
// records are the platform's tests (user_session_test.cpp).
TEST_F(SelfUpdateTest, EachMissingStepOfTheUserSessionHasItsMessage) {
  // arrange takes the session as far as the step that is to be missing, so the rows follow the
  // launch from finding a person to starting the program.
  struct Case {
    const char* what;
    std::function<void(platform::testing::TestEnv&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"nobody at the machine", [](platform::testing::TestEnv&) {}, "за компьютером сейчас никого нет"},
      {"nobody on the console any more",
       [](platform::testing::TestEnv& env) {
         env.fake_user_session().sign_in("c7", "anna");
         env.fake_user_session().leave_console();
       },
       "за компьютером сейчас никого нет"},
      {"no token for the session",
       [](platform::testing::TestEnv& env) {
         env.fake_user_session().sign_in("c7", "anna");
         env.plan().fail_every(platform::testing::kUserSessionFacility, "query_user_token");
       },
       "не получить токен вошедшего - вероятно, никто не вошёл"},
      {"the start fails",
       [](platform::testing::TestEnv& env) {
         env.fake_user_session().sign_in("c7", "anna");
         env.plan().fail_every(platform::testing::kUserSessionFacility, "create_process_as_user");
       },
       "не запустить приложение в сеансе человека"},
  };
  for (const auto& c : cases) {
    // A new environment per row keeps sign-ins and planned failures from reaching the next one.
    platform::testing::TestEnv env;
    c.arrange(env);
    Status r = launch_in_user_session(env.user_session(), install_);
    ASSERT_FALSE(r.ok()) << c.what;
    // The whole text is compared, so the message of the step stands alone, without the system's
    // cause behind it.
    EXPECT_EQ(r.error().joined(), c.message) << c.what;
    EXPECT_TRUE(env.fake_user_session().started().empty()) << c.what;
  }
}

TEST_F(SelfUpdateTest, TheDesktopStartsAsThePersonAtTheMachineInTheInstallFolderWithTheirEnvironment) {
  platform::testing::TestEnv env;
  env.fake_user_session().sign_in("c2", "anna");
  ASSERT_TRUE(launch_in_user_session(env.user_session(), install_).ok());
  auto started = env.fake_user_session().started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].user, "anna");
  EXPECT_EQ(started[0].program, desktop());
  EXPECT_EQ(started[0].working_dir, install_);
  // The full list is compared, so a variable added from the service's own environment would fail
  // the test.
  EXPECT_EQ(started[0].environment, (std::vector<std::string>{"HOME=/home/anna", "USER=anna", "LOGNAME=anna"}));
}

}  // namespace
}  // namespace mirvel::service
