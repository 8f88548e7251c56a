/*
 * Runs the autostart switch against an in-memory registry: what on, off and the query do to the
 * current user's Run key, and which message a registry failure becomes. The fixture reads the
 * value back straight from the registry, so a write is checked apart from the query under test.
 * Its teardown counts open keys, so a path that forgets to close one fails the case even when its
 * answers were right.
 */
#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include "desktop/tests/desktop_test_root.h"
#include "platform/env.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

using namespace platform;

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class AutostartTest : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_EQ(env_.memory_registry().open_key_count(), 0) << "a key was left open"; }

  // The Run value's type and text, or nullopt when absent.
  std::optional<std::pair<uint32_t, std::string>> run_value() {
    RegistryKey key;
    EXPECT_EQ(env_.memory_registry().open_key(RegistryHive::current_user, kRun, kKeyRead, &key), kErrorSuccess);
    uint32_t type = 0, size = 0;
    // The first query passes no buffer and learns only type and size; the second fills a buffer of
    // that size. A first query that fails for whatever reason reads as an absent value.
    if (key.query_value("Mirvel", &type, nullptr, &size) != kErrorSuccess) return std::nullopt;
    std::vector<uint8_t> data(size);
    EXPECT_EQ(key.query_value("Mirvel", nullptr, data.data(), &size), kErrorSuccess);
    return std::pair(type, reg_sz_text(data));
  }

  platform::testing::TestEnv env_;
};

TEST_F(AutostartTest, OnOffAndQuery) {
  EXPECT_FALSE(*autostart_enabled_impl(env_));
  ASSERT_TRUE(set_autostart_impl(env_, false).ok()) << "off without a value is done";

  // On twice in a row: the second call meets its own value and must succeed just the same.
  ASSERT_TRUE(set_autostart_impl(env_, true).ok());
  ASSERT_TRUE(set_autostart_impl(env_, true).ok());
  // The quotes keep a path with blanks in it together as one program name when Windows runs the
  // value.
  const std::string quoted = "\"" + env_.paths().current_exe()->string() + "\"";
  EXPECT_EQ(run_value(), std::pair(kRegSz, quoted));
  EXPECT_TRUE(*autostart_enabled_impl(env_));

  ASSERT_TRUE(set_autostart_impl(env_, false).ok());
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(*autostart_enabled_impl(env_));

  // Any value of that name counts, whatever its type, under any spelling.
  RegistryKey key;
  ASSERT_EQ(env_.memory_registry().open_key(RegistryHive::current_user, kRun, kKeyWrite, &key), kErrorSuccess);
  uint8_t zero[4] = {};
  ASSERT_EQ(key.set_value("MIRVEL", kRegDword, zero), kErrorSuccess);
  key.close();
  EXPECT_TRUE(*autostart_enabled_impl(env_));
}

TEST_F(AutostartTest, RegistryFailuresCarryTheirStatus) {
  // A fault on the Run key and the message expected from switching on, switching off and asking
  // while it lasts.
  struct Case {
    platform::testing::RegistryFault fault;
    std::string on, off, query;  // "" = succeeds
  };
  // The rows tell the steps apart. Denied reading stops only the query and denied writing only the
  // two switches, since each opens the key with just the access it needs. Status 1013 strikes
  // after the key has opened, so the message speaks of changing the value, not of opening the key.
  const Case cases[] = {
      {{.missing = true}, "не удалось открыть ветку автозапуска (код 2)",
       "не удалось открыть ветку автозапуска (код 2)", "не удалось открыть ветку автозапуска (код 2)"},
      {{.deny_read = true}, "", "", "не удалось открыть ветку автозапуска (код 5)"},
      {{.deny_write = true}, "не удалось открыть ветку автозапуска (код 5)",
       "не удалось открыть ветку автозапуска (код 5)", ""},
      {{.write_status = 1013}, "не удалось изменить автозапуск (код 1013)",
       "не удалось изменить автозапуск (код 1013)", ""},
  };
  // Folds a Status and a Result into one text, empty for success, so the three calls share one
  // form of check.
  auto text = [](const auto& r) { return r.ok() ? std::string() : r.error().outermost(); };
  for (const Case& c : cases) {
    // Expects the new fault to replace the last one on this key: the query in the 1013 row
    // succeeds only if the earlier denials are gone.
    env_.registry_faults().set_fault(RegistryHive::current_user, kRun, c.fault);
    EXPECT_EQ(text(set_autostart_impl(env_, true)), c.on);
    EXPECT_EQ(text(set_autostart_impl(env_, false)), c.off);
    EXPECT_EQ(text(autostart_enabled_impl(env_)), c.query);
    EXPECT_EQ(env_.memory_registry().open_key_count(), 0);
  }

  // A value that cannot be read is an error, not "off"; only a value that is truly absent answers
  // false.
  env_.registry_faults().set_fault(RegistryHive::current_user, kRun, {.query_status = kErrorBadDb});
  EXPECT_EQ(text(autostart_enabled_impl(env_)), "не удалось прочитать автозапуск (код 1009)");
}

}  // namespace
}  // namespace mirvel::desktop
