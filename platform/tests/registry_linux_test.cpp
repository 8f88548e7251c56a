/*
 * Drives the registry that make_system_env builds, inside a scratch root that each fixture case
 * gets for itself. The cases open keys through the fixture and change values through the handles,
 * then check the result by querying again, often through a fresh open, or by looking at the key
 * files under the config folder. Threads and forked processes compete for one key to show that no
 * change is lost. The conversion between UTF-8 text and the UTF-16 bytes of string values is
 * tested last, without the fixture.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/testing/forked_children.h"
#include "platform/env.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

constexpr std::string_view kEnv = "Environment";
constexpr std::string_view kInternet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr auto kUser = RegistryHive::current_user;

// The Linux backend's own behaviour: its files, its locks, the machine id and a missing home.
// What every registry must answer is in registry_contract_test.cpp.

// The value's type and data, or the status when the query fails.
struct Read {
  uint32_t status = 0;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// Queries twice: without a buffer to learn the type and size, then with a buffer of that size.
// When the first query fails, data stays empty, so check status to tell that from an empty value.
Read read(const RegistryKey& key, std::string_view name) {
  Read r;
  uint32_t size = 0;
  r.status = key.query_value(name, &r.type, nullptr, &size);
  if (r.status != kErrorSuccess) return r;
  r.data.resize(size);
  r.status = key.query_value(name, nullptr, r.data.data(), &size);
  return r;
}

class RegistryTest : public ::testing::Test {
protected:
  uint32_t open_registry_key(RegistryHive hive, std::string_view path, uint32_t access, RegistryKey* key) {
    return env_->registry().open_key(hive, path, access, key);
  }

  // A failed open is reported but does not end the test, because gtest's fatal assertions cannot
  // be used in a function that returns a value. The caller then gets a key that is not open.
  RegistryKey open_or_fail(RegistryHive hive, std::string_view path, uint32_t access) {
    RegistryKey key;
    EXPECT_EQ(open_registry_key(hive, path, access, &key), kErrorSuccess) << path;
    return key;
  }

  ScratchRoot root_;
  // Must stay declared after root_: its initializer reads root_, and destruction in reverse order
  // lets the environment go before its folder does.
  std::unique_ptr<Env> env_ = make_system_env(root_.environment());
};

TEST_F(RegistryTest, TypedValuesSurviveInFilesAndNamesIgnoreLetterCase) {
  {
    RegistryKey env = open_or_fail(kUser, kEnv, kKeyRead | kKeyWrite);
    EXPECT_EQ(env.set_value("HTTP_PROXY", kRegSz, reg_sz_data("http://a")), kErrorSuccess);
    EXPECT_EQ(env.set_value("http_proxy", kRegExpandSz, reg_sz_data("%X%")), kErrorSuccess);
    uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(env.set_value("Count", kRegDword, one), kErrorSuccess);
  }
  // A fresh open (as another process would) sees one proxy value, under any spelling.
  RegistryKey env = open_or_fail(kUser, "ENVIRONMENT", kKeyRead | kKeyWrite);
  Read r = read(env, "Http_Proxy");
  EXPECT_EQ(r.status, kErrorSuccess);
  EXPECT_EQ(r.type, kRegExpandSz);
  EXPECT_EQ(reg_sz_text(r.data), "%X%");
  EXPECT_EQ(read(env, "count").data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(env.delete_value("HTTP_PROXY"), kErrorSuccess);
  EXPECT_EQ(env.delete_value("http_proxy"), kErrorFileNotFound);
  EXPECT_EQ(read(env, "HTTP_PROXY").status, kErrorFileNotFound);

  // The current user's keys live beside the per-user folder, nothing in the machine root.
  EXPECT_TRUE(std::filesystem::exists(root_.config() / "mirvel-registry"));
  EXPECT_FALSE(std::filesystem::exists(root_.root() / "var"));
  for (const auto& e : std::filesystem::directory_iterator(root_.config() / "mirvel-registry")) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(RegistryTest, MachineGuidIsTheMachineId) {
  RegistryKey crypto = open_or_fail(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", kKeyRead);
  // The key opens even without a machine-id file; only the value is missing. The same open key
  // finds it once the file exists, so the file is read at the query.
  EXPECT_EQ(read(crypto, "MachineGuid").status, kErrorFileNotFound);
  std::filesystem::create_directories(root_.root() / "etc");
  std::ofstream(root_.root() / "etc/machine-id") << "0123abcd\n";
  Read r = read(crypto, "machineguid");
  EXPECT_EQ(r.status, kErrorSuccess);
  EXPECT_EQ(r.type, kRegSz);
  // The file's line feed is part of the answer; nothing trims it.
  EXPECT_EQ(reg_sz_text(r.data), "0123abcd\n");
  crypto.close();
  if (::geteuid() != 0) {
    RegistryKey k;
    EXPECT_EQ(open_registry_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography",
                                kKeyWrite, &k),
              kErrorAccessDenied);
  }
}

TEST_F(RegistryTest, CorruptKeyFileIsReportedNotOverwritten) {
  {
    RegistryKey env = open_or_fail(kUser, kEnv, kKeyWrite);
    ASSERT_EQ(env.set_value("A", kRegSz, reg_sz_data("1")), kErrorSuccess);
  }
  auto file = root_.config() / "mirvel-registry" / "environment.key";
  ASSERT_TRUE(std::filesystem::exists(file));
  // Opening the stream truncates the file, so none of the valid content written above is left.
  std::ofstream(file) << "{not json";
  RegistryKey env = open_or_fail(kUser, kEnv, kKeyRead | kKeyWrite);
  EXPECT_EQ(env.query_value("A", nullptr, nullptr, nullptr), kErrorBadDb);
  // Changing a different value is refused too: a file written afresh with B alone would lose
  // whatever else the key held.
  EXPECT_EQ(env.set_value("B", kRegSz, reg_sz_data("2")), kErrorBadDb);
}

TEST_F(RegistryTest, ChangesFromManyThreadsAreAllKept) {
  // Each thread opens a key of its own and writes 40 names no other thread uses, a0 to a39 and b0
  // to b39. A thread that saved over the other's change would leave a name missing below.
  auto writer = [this](char tag) {
    RegistryKey env;
    ASSERT_EQ(open_registry_key(kUser, kEnv, kKeyWrite, &env), kErrorSuccess);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(env.set_value(std::string(1, tag) + std::to_string(i), kRegSz, reg_sz_data("v")),
                kErrorSuccess);
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  RegistryKey env = open_or_fail(kUser, kEnv, kKeyRead);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(env.query_value("a" + std::to_string(i), nullptr, nullptr, nullptr), kErrorSuccess);
    EXPECT_EQ(env.query_value("b" + std::to_string(i), nullptr, nullptr, nullptr), kErrorSuccess);
  }
}

// Forked processes changing one key at once: every change is kept, and the key's file stays
// private to its user.
TEST_F(RegistryTest, ChangesFromManyProcessesAreAllKept) {
  constexpr int kProcesses = 8, kEach = 6;
  // Children answer with exit codes, since a gtest failure inside a forked process would not reach
  // the parent: 3 is a failed open, 4 a failed write. Each of the 48 values holds its own name, so
  // a mixed-up value shows as well as a lost one.
  auto statuses = run_in_children(kProcesses, [this](int p) {
    RegistryKey env;
    if (open_registry_key(kUser, kEnv, kKeyWrite, &env) != kErrorSuccess) return 3;
    for (int i = 0; i < kEach; ++i) {
      std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      if (env.set_value(name, kRegSz, reg_sz_data(name)) != kErrorSuccess) return 4;
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
  RegistryKey env = open_or_fail(kUser, kEnv, kKeyRead);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_EQ(reg_sz_text(read(env, name).data), name);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_.config() / "mirvel-registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_.config() / "mirvel-registry" / "environment.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without a per-user folder the current user's keys do not open, and nothing is created in the
// machine's root folder; the machine's keys still answer.
TEST_F(RegistryTest, NoHomeMeansNoCurrentUserKeys) {
  ProcessEnvironment homeless = root_.environment();
  // Both must go: by the XDG convention, a missing XDG_CONFIG_HOME falls back to .config under
  // HOME.
  homeless.unset("XDG_CONFIG_HOME").unset("HOME");
  env_ = make_system_env(homeless);
  for (std::string_view path : {kEnv, kInternet, kRun}) {
    RegistryKey key;
    EXPECT_EQ(open_registry_key(kUser, path, kKeyRead | kKeyWrite, &key), kErrorFileNotFound) << path;
    EXPECT_FALSE(key.is_open());
  }
  RegistryKey crypto;
  EXPECT_EQ(open_registry_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography",
                              kKeyRead, &crypto),
            kErrorSuccess);
  crypto.close();
  // This is the path that an empty home joined with "/.config" would give.
  EXPECT_FALSE(std::filesystem::exists("/.config/mirvel-registry"));
}

TEST(RegistryTextTest, ConvertsBetweenUtf8AndUtf16WithItsNul) {
  EXPECT_EQ(reg_sz_data(""), (std::vector<uint8_t>{0, 0}));
  // Units are stored low byte first: U+0436 becomes 36 04. U+1F600 lies above U+FFFF and takes the
  // surrogate pair D83D DE00, stored as 3D D8 00 DE.
  EXPECT_EQ(reg_sz_data("aж😀"),
            (std::vector<uint8_t>{'a', 0, 0x36, 0x04, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(reg_sz_data("\xFF"), (std::vector<uint8_t>{0xFD, 0xFF, 0, 0}));

  struct Case {
    std::vector<uint8_t> data;
    std::string text;
  };
  // One trailing unit is dropped, but a NUL further in is kept: four units a, NUL, b, NUL give
  // three characters. That expected text needs its explicit length, or it would end at the inner
  // NUL.
  const Case cases[] = {
      {{}, ""},
      {{'a'}, ""},                          // below 2 bytes: no unit at all
      {{'a', 0}, ""},                       // the one unit is taken for the NUL
      {{'a', 0, 'b', 0}, "a"},              // the last unit is dropped even when it is no NUL
      {{'a', 0, 'b', 0, 0}, "a"},           // an odd byte is ignored
      {{'a', 0, 0, 0, 'b', 0, 0, 0}, std::string("a\0b", 3)},
      {{0x00, 0xD8, 'x', 0, 0, 0}, "\xEF\xBF\xBDx"},  // a lone surrogate becomes U+FFFD
      {reg_sz_data("прокси Windows"), "прокси Windows"},
  };
  for (const Case& c : cases) EXPECT_EQ(reg_sz_text(c.data), c.text);
}

}  // namespace
}  // namespace mirvel::platform
