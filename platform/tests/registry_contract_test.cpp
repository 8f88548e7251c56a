// What the programs rely on from a registry, run against the in-memory fake and the system's
// backend (Linux's stand-in, or Windows' registry) alike, so the fake the unit tests use cannot
// drift from the real thing.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/env.h"
#include "platform/registry.h"
#include "platform/testing/memory_registry.h"
#include "platform/testing/relocated_registry.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

// Runs one table of scenarios against two registries and compares the answers as lists of strings.
// For each case the test calls the factory in its parameter, hands the new backend's Registry to
// the case's function, and checks the list it returns. The cases open keys into RegistryKey
// handles and turn statuses, sizes and values into text with n, size_of and text_of. The statuses
// are Windows error codes: 0 success, 2 not found, 5 access denied, 6 invalid handle, 87 invalid
// parameter, 234 more data.
constexpr std::string_view kEnv = "Environment";
constexpr std::string_view kInternet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kCrypto = "SOFTWARE\\Microsoft\\Cryptography";
constexpr auto kUser = RegistryHive::current_user;
constexpr auto kMachine = RegistryHive::local_machine;

// One backend under test, fresh for each case.
struct Backend {
  // Backends are deleted through a unique_ptr to this base, and SystemBackend's cleanup depends on
  // its destructor being reached that way.
  virtual ~Backend() = default;
  virtual Registry& registry() = 0;
};

struct MemoryBackend : Backend {
  testing::MemoryRegistry memory;
  Registry& registry() override { return memory; }
};

struct SystemBackend : Backend {
  // A destructor's body runs before the members are destroyed, so env and its paths can still be
  // used here.
  ~SystemBackend() override { testing::remove_relocated_registry(env->paths()); }
  // Has to stay declared before env: env is built from this folder's environment, and members are
  // destroyed in reverse order, so the folder outlasts it.
  ScratchRoot root;
  std::unique_ptr<Env> env = make_system_env(root.environment());
  Registry& registry() override { return env->registry(); }
};

using MakeBackend = std::function<std::unique_ptr<Backend>()>;

uint32_t open(Registry& r, RegistryHive hive, std::string_view path, uint32_t access, RegistryKey* key) {
  return r.open_key(hive, path, access, key);
}

// Asks for the size alone by passing no buffer. A failure is moved out of the range of the sizes
// used here: status 2 comes back as 100002. The starting 0xFFFF would show up in the result if a
// successful query left the size unset.
uint32_t size_of(const RegistryKey& key, std::string_view name) {
  uint32_t size = 0xFFFF;
  uint32_t s = key.query_value(name, nullptr, nullptr, &size);
  return s == kErrorSuccess ? size : 100000 + s;
}

// Gives "<type>:<text>", so one comparison covers both: "%X%" stored as an expandable string reads
// "2:%X%". The query changes size from the buffer's capacity to the length of the data, and just
// that part is decoded. A failure of any kind, a value over 256 bytes included, reads as
// "<missing>".
std::string text_of(const RegistryKey& key, std::string_view name) {
  uint8_t buf[256];
  uint32_t size = sizeof buf;
  uint32_t type = 0;
  if (key.query_value(name, &type, buf, &size) != kErrorSuccess) return "<missing>";
  return std::to_string(type) + ":" + reg_sz_text(std::span(buf, size));
}

// Each case runs on a fresh backend and gives a list of results; both backends must give the
// expected one.
struct Case {
  const char* what;
  std::function<std::vector<std::string>(Registry&)> run;
  std::vector<std::string> expected;
};

std::string n(uint32_t v) { return std::to_string(v); }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"the keys of a fresh profile open, others do not",
       [](Registry& r) {
         // One handle serves all the opens, each successful one replacing the key before it. The
         // results stand in the order of the calls, since a braced list is evaluated left to
         // right. The last two give 2: one path does not exist, the other exists under the user's
         // hive but not the machine's.
         RegistryKey k;
         return std::vector<std::string>{
             n(open(r, kUser, kEnv, kKeyRead, &k)),  n(open(r, kUser, kInternet, kKeyRead | kKeyWrite, &k)),
             n(open(r, kUser, kRun, kKeyWrite, &k)), n(open(r, kMachine, kCrypto, kKeyRead, &k)),
             n(open(r, kUser, "ENVIRONMENT", kKeyRead, &k)),
             n(open(r, kUser, "Software\\Nobody", kKeyRead, &k)), n(open(r, kMachine, kEnv, kKeyRead, &k))};
       },
       {"0", "0", "0", "0", "0", "2", "2"}},
      {"a failed open leaves the key as it was",
       [](Registry& r) {
         RegistryKey k;
         open(r, kUser, kRun, kKeyRead, &k);
         // The handle already holds the Run key, so "open" afterwards shows that the failure did
         // not close it.
         uint32_t s = open(r, kUser, "Software\\Nobody", kKeyRead, &k);
         return std::vector<std::string>{n(s), k.is_open() ? "open" : "closed"};
       },
       {"2", "open"}},
      {"values are typed, names ignore letter case and keep the first spelling's slot",
       [](Registry& r) {
         RegistryKey k;
         open(r, kUser, kEnv, kKeyRead | kKeyWrite, &k);
         std::vector<std::string> out;
         out.push_back(n(k.set_value("HTTP_PROXY", kRegSz, reg_sz_data("http://a"))));
         // The same value in another spelling: the type and data are replaced and no second value
         // appears. That is why the read gives "2:%X%" and why, after one delete, the next finds
         // nothing and answers 2.
         out.push_back(n(k.set_value("http_proxy", kRegExpandSz, reg_sz_data("%X%"))));
         out.push_back(text_of(k, "Http_Proxy"));
         out.push_back(n(k.delete_value("HTTP_PROXY")));
         out.push_back(n(k.delete_value("http_proxy")));
         out.push_back(text_of(k, "HTTP_PROXY"));
         k.close();
         // A fresh open sees what the first one wrote.
         open(r, kUser, kEnv, kKeyRead | kKeyWrite, &k);
         k.set_value("NO_PROXY", kRegSz, reg_sz_data("localhost"));
         k.close();
         // Key and value are both looked up in another letter case than the one they were written
         // with.
         open(r, kUser, "environment", kKeyRead, &k);
         out.push_back(text_of(k, "no_proxy"));
         return out;
       },
       {"0", "0", "2:%X%", "0", "2", "<missing>", "1:localhost"}},
      {"sizes and buffers answer like Windows",
       [](Registry& r) {
         RegistryKey k;
         open(r, kUser, kRun, kKeyRead | kKeyWrite, &k);
         std::vector<uint8_t> long_value(5000, 'x');
         k.set_value("Mirvel", 7, long_value);
         uint8_t small[16];
         uint32_t size = sizeof small;
         // The buffer holds 16 bytes and the value 5000, so the answer is 234 and size goes from
         // 16 to 5000, the room needed. This runs before the list below, which reports size before
         // passing it to the query for "Other".
         uint32_t more = k.query_value("Mirvel", nullptr, small, &size);
         // With neither buffer nor size, the query just tells whether the value exists, hence 0. A
         // buffer without a size is refused with 87, as its length is unknown.
         return std::vector<std::string>{
             n(k.query_value("mirvel", nullptr, nullptr, nullptr)), n(size_of(k, "mirvel")), n(more), n(size),
             n(k.query_value("Other", nullptr, nullptr, &size)),
             n(k.query_value("Mirvel", nullptr, small, nullptr))};
       },
       {"0", "5000", "234", "5000", "2", "87"}},
      {"access follows the open mask, and a closed key is an invalid handle",
       [](Registry& r) {
         // Two handles to the same key with different rights: each is refused what its own mask
         // leaves out, whatever the other may do.
         RegistryKey reader, writer;
         open(r, kUser, kInternet, kKeyRead, &reader);
         open(r, kUser, kInternet, kKeyWrite, &writer);
         std::vector<std::string> out{n(reader.set_value("ProxyServer", kRegSz, reg_sz_data("x"))),
                                      n(reader.delete_value("ProxyServer")),
                                      n(writer.set_value("ProxyServer", kRegSz, reg_sz_data("x"))),
                                      n(writer.query_value("ProxyServer", nullptr, nullptr, nullptr))};
         writer.close();
         // Closing a second time must be harmless.
         writer.close();
         out.push_back(n(writer.set_value("ProxyServer", kRegSz, reg_sz_data("y"))));
         out.push_back(n(writer.query_value("ProxyServer", nullptr, nullptr, nullptr)));
         // Still "1:x": the write of "y" through the closed handle changed nothing, and closing
         // the writer left the reader open.
         out.push_back(text_of(reader, "ProxyServer"));
         return out;
       },
       {"5", "5", "0", "5", "6", "6", "1:x"}},
      {"a key moved to another handle stays open there",
       [](Registry& r) {
         RegistryKey k;
         open(r, kUser, kRun, kKeyRead | kKeyWrite, &k);
         RegistryKey moved = std::move(k);
         // The handle moved from is used on purpose: it must answer 6 like a closed one, while the
         // new one writes four bytes and reads that size back.
         return std::vector<std::string>{n(moved.set_value("A", kRegDword, std::vector<uint8_t>{1, 0, 0, 0})),
                                         n(k.set_value("B", kRegSz, reg_sz_data(""))), n(size_of(moved, "a"))};
       },
       {"0", "6", "4"}},
      {"the notifications of a change succeed",
       [](Registry& r) {
         // Wine refuses a refresh without a handle, which Windows takes.
         bool refreshed = r.internet_set_option(kInternetOptionRefresh) || testing::runs_under_wine();
         // The refresh above is sent under wine as well; just its failure is forgiven there.
         return std::vector<std::string>{
             r.internet_set_option(kInternetOptionSettingsChanged) ? "ok" : "failed", refreshed ? "ok" : "failed",
             r.broadcast_setting_change("Environment", kSmtoAbortIfHung, 2000) ? "ok" : "failed"};
       },
       {"ok", "ok", "ok"}},
  };
  return table;
}

class RegistryContractTest : public ::testing::TestWithParam<std::pair<const char*, MakeBackend>> {};

TEST_P(RegistryContractTest, AnswersAsTheProgramsExpect) {
  for (const Case& c : cases()) {
    std::unique_ptr<Backend> backend = GetParam().second();
    // The keys a case opens are local to its function, so they are gone before the backend is
    // destroyed at the end of the round. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(c.run(backend->registry()), c.expected) << c.what;
  }
}

// The pair type is spelled out so that each lambda is converted to MakeBackend. The first member
// becomes the end of the test's name, which gtest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Backends, RegistryContractTest,
    ::testing::Values(
        std::pair<const char*, MakeBackend>{"Memory", [] { return std::make_unique<MemoryBackend>(); }},
        std::pair<const char*, MakeBackend>{"System", [] { return std::make_unique<SystemBackend>(); }}),
    [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace mirvel::platform
