// The test side of the registry fakes: what the memory registry records, and the faults the
// wrapper injects.

#include <gtest/gtest.h>

#include "platform/testing/faulty_registry.h"
#include "platform/testing/memory_registry.h"

namespace mirvel::platform::testing {
namespace {

constexpr std::string_view kEnv = "Environment";
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr auto kUser = RegistryHive::current_user;

TEST(MemoryRegistryTest, RecordsOpensChangesClosesAndNotificationsInOrder) {
  MemoryRegistry registry;
  std::vector<std::string> observed;
  registry.set_observer([&](const std::string& e) { observed.push_back(e); });
  {
    // Opened for reading only and closed by the end of the scope. The expected list holds no close
    // for it, while the key opened for writing below has one.
    RegistryKey reader;
    ASSERT_EQ(registry.open_key(kUser, kEnv, kKeyRead, &reader), kErrorSuccess);
    EXPECT_EQ(registry.open_key_count(), 1);
  }
  RegistryKey env;
  ASSERT_EQ(registry.open_key(kUser, "environment", kKeyRead | kKeyWrite, &env), kErrorSuccess);
  ASSERT_EQ(env.set_value("NO_PROXY", kRegSz, reg_sz_data("x")), kErrorSuccess);
  ASSERT_EQ(env.delete_value("no_proxy"), kErrorSuccess);
  // The second delete finds nothing and leaves no event, so the list shows one delete for two
  // calls.
  ASSERT_EQ(env.delete_value("no_proxy"), kErrorFileNotFound);
  env.close();
  registry.internet_set_option(kInternetOptionSettingsChanged);
  registry.broadcast_setting_change("Environment", kSmtoAbortIfHung, 2000);

  // Key paths are spelled as the open gave them, value names as each call gave them, and constants
  // show as numbers, such as 2 for kSmtoAbortIfHung.
  const std::vector<std::string> expected = {"set HKCU\\environment NO_PROXY", "delete HKCU\\environment no_proxy",
                                             "close HKCU\\environment", "internet option 39",
                                             "broadcast WM_SETTINGCHANGE Environment flags 2 timeout 2000"};
  EXPECT_EQ(registry.events(), expected);
  EXPECT_EQ(observed, expected);
  EXPECT_EQ(registry.opens(), (std::vector<MemoryRegistry::Open>{{kUser, "Environment", kKeyRead},
                                                                 {kUser, "environment", kKeyRead | kKeyWrite}}));
  EXPECT_EQ(registry.open_key_count(), 0);
  registry.clear_events();
  EXPECT_TRUE(registry.events().empty());
}

TEST(MemoryRegistryTest, MachineKeysAreWritableOnlyWhenAsked) {
  MemoryRegistry registry;
  registry.put_text(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "abc");
  RegistryKey key;
  // The key exists and its lower-case spelling still matches, so the refusal comes from the write
  // access alone.
  EXPECT_EQ(registry.open_key(RegistryHive::local_machine, "software\\microsoft\\cryptography", kKeyWrite, &key),
            kErrorAccessDenied);
  ASSERT_EQ(registry.open_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", kKeyRead, &key),
            kErrorSuccess);
  uint8_t buf[16];
  // Goes in as the buffer's capacity and comes out as the bytes stored: "abc" and its NUL are 4
  // UTF-16 units, 8 bytes, so 16 is enough.
  uint32_t size = sizeof buf;
  ASSERT_EQ(key.query_value("machineguid", nullptr, buf, &size), kErrorSuccess);
  EXPECT_EQ(reg_sz_text(std::span(buf, size)), "abc");
  key.close();
  registry.set_machine_writable(true);
  EXPECT_EQ(registry.open_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", kKeyWrite, &key),
            kErrorSuccess);
}

TEST(FaultyRegistryTest, FaultsRefuseOpensAndWritesAndLeaveTheValuesAlone) {
  MemoryRegistry memory;
  FaultPlan plan;
  FaultyRegistry registry(memory, plan);
  struct Case {
    RegistryFault fault;
    uint32_t read_status, write_status;
  };
  // Each set_fault for a key replaces the one before it, so the rows do not add up: deny_read
  // after missing gives access denied, and the empty last row lifts deny_write.
  const Case cases[] = {
      {{.missing = true}, kErrorFileNotFound, kErrorFileNotFound},
      {{.deny_read = true}, kErrorAccessDenied, kErrorAccessDenied},  // KEY_READ | KEY_WRITE reads too
      {{.deny_write = true}, kErrorSuccess, kErrorAccessDenied},
      {{}, kErrorSuccess, kErrorSuccess},
  };
  for (const Case& c : cases) {
    // Spelled in capitals while the opens use kEnv: a fault finds its key whatever the letter
    // case.
    registry.set_fault(kUser, "ENVIRONMENT", c.fault);
    RegistryKey k;
    EXPECT_EQ(registry.open_key(kUser, kEnv, kKeyRead, &k), c.read_status);
    k.close();
    EXPECT_EQ(registry.open_key(kUser, kEnv, kKeyRead | kKeyWrite, &k), c.write_status);
  }
  // Refused opens must not count as open keys, and a k that did open closes when its loop pass
  // ends.
  EXPECT_EQ(memory.open_key_count(), 0);

  memory.put_text(kUser, kRun, "Mirvel", "old");
  RegistryKey run;
  ASSERT_EQ(registry.open_key(kUser, kRun, kKeyRead | kKeyWrite, &run), kErrorSuccess);
  registry.set_fault(kUser, kRun, {.write_status = 1013});  // takes effect on an open key too
  EXPECT_EQ(run.set_value("Mirvel", kRegSz, reg_sz_data("x")), 1013u);
  EXPECT_EQ(run.delete_value("Mirvel"), 1013u);
  uint32_t size = 0;
  // A null buffer asks for the size alone. 8 bytes (three letters and the NUL, two bytes each)
  // show that "old" is still there; a stored "x" would give 4.
  EXPECT_EQ(run.query_value("Mirvel", nullptr, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, reg_sz_data("old").size());
  registry.set_fault(kUser, kRun, {.query_status = kErrorBadDb});
  EXPECT_EQ(run.query_value("Mirvel", nullptr, nullptr, &size), kErrorBadDb);
  registry.clear_faults();
  // With the faults gone the delete works, which also proves that the failed one above removed
  // nothing.
  EXPECT_EQ(run.delete_value("Mirvel"), kErrorSuccess);
  run.close();
  EXPECT_EQ(memory.open_key_count(), 0);
}

}  // namespace
}  // namespace mirvel::platform::testing
