// The Windows backend's data protection: the current user's DPAPI.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "platform/env.h"

namespace mirvel::platform {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WindowsDataProtectionTest, ARoundTripHoldsNoClearText) {
  // The environment is empty on purpose: protecting for the current user needs no variable from
  // it.
  auto env = make_system_env(ProcessEnvironment());
  DataProtection& dp = env->data_protection();
  // No empty text: wine refuses it (ERROR_INVALID_DATA), and the programs protect none.
  for (std::string_view text : {"device-token-1234567890", "токен"}) {
    SCOPED_TRACE(text);
    const auto secret = bytes(text);
    auto blob = dp.protect(secret);
    ASSERT_TRUE(blob.ok()) << blob.error().joined();
    // std::search answers the end iterator when the clear bytes appear nowhere in the blob.
    EXPECT_EQ(std::search(blob->begin(), blob->end(), secret.begin(), secret.end()), blob->end());
    auto back = dp.unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error().joined();
    EXPECT_EQ(*back, secret);
  }
}

TEST(WindowsDataProtectionTest, ATamperedShortOrForeignBlobIsRefused) {
  auto env = make_system_env(ProcessEnvironment());
  DataProtection& dp = env->data_protection();
  auto blob = dp.protect(bytes("secret"));
  ASSERT_TRUE(blob.ok());
  auto tampered = *blob;
  tampered[tampered.size() - 1] ^= 1;
  // Half of a real blob keeps a genuine beginning, unlike the last case below, which is foreign
  // from its first byte.
  auto shortened = std::vector<uint8_t>(blob->begin(), blob->begin() + static_cast<std::ptrdiff_t>(blob->size() / 2));
  for (const auto& bad : {tampered, shortened, std::vector<uint8_t>{}, bytes("not a blob at all")}) {
    auto r = dp.unprotect(bad);
    ASSERT_FALSE(r.ok());
    // Tampered, cut, empty and foreign input share one outermost message. Only that message is
    // compared, so causes chained beneath it may differ from case to case.
    EXPECT_EQ(r.error().outermost(), "защищённые данные не подходят к ключу");
  }
}

}  // namespace
}  // namespace mirvel::platform
