/*
 * Checks user-level data protection against real files under a scratch root: the shape of a
 * protected blob and of its key file, the blobs and keys that are refused, and a fault wrapper
 * that fails either direction. The fixture points the system implementation at the scratch config
 * folder, so a test's first protect makes the key that its later calls share. The steps of the
 * refusal test depend on their order, as each one changes the key file or the environment that the
 * next one meets.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/env.h"
#include "platform/testing/faulty_data_protection.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class DataProtectionTest : public ::testing::Test {
protected:
  DataProtection& system_protection() { return env_->data_protection(); }
  Result<std::vector<uint8_t>> protect_for_user(std::span<const uint8_t> data) {
    return system_protection().protect(data);
  }
  Result<std::vector<uint8_t>> unprotect_for_user(std::span<const uint8_t> blob) {
    return system_protection().unprotect(blob);
  }

  std::filesystem::path key_file() const { return root_.config() / "mirvel-protect" / "user.key"; }
  ScratchRoot root_;
  // Declared after root_ because its initializer reads the scratch environment, and so destroyed
  // before it.
  std::unique_ptr<Env> env_ = make_system_env(root_.environment());
};

TEST_F(DataProtectionTest, RoundTripWithAPrivateKeyAndNoClearText) {
  const auto secret = bytes("device-token-1234567890");
  auto a = protect_for_user(secret);
  auto b = protect_for_user(secret);
  ASSERT_TRUE(a.ok()) << a.error().joined();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b) << "each protect uses a fresh nonce";
  // Version byte, nonce, ciphertext and tag. For this 23-byte secret that is 1 + 12 + 23 + 16 =
  // 52, so the ciphertext is exactly as long as the clear text.
  EXPECT_EQ(a->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ(std::search(a->begin(), a->end(), secret.begin(), secret.end()), a->end());
  auto back = unprotect_for_user(*a);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(*back, secret);

  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtectionTest, BadBlobsAndKeysAreRefused) {
  auto blob = protect_for_user(bytes("t"));
  ASSERT_TRUE(blob.ok());
  // The one-byte text gives a blob of 1 + 12 + 1 + 16 = 30 bytes: index 0 is the version, 1 to 12
  // the nonce, 13 the ciphertext and 14 to 29 the tag. Each flip changes a copy, so the good blob
  // can still be used below.
  auto flip = [&](size_t i) {
    auto b = *blob;
    b[i] ^= 1;
    return b;
  };
  const std::vector<uint8_t> cases[] = {
      {},
      std::vector<uint8_t>(blob->begin(), blob->end() - 1),  // short
      flip(0),                                               // unknown version
      flip(5),                                               // nonce
      flip(13),                                              // ciphertext
      flip(blob->size() - 1),                                // tag
  };
  for (const auto& c : cases) EXPECT_FALSE(unprotect_for_user(c).ok());

  // A key that others can read protects nothing: refused, not used.
  ::chmod(key_file().c_str(), 0644);
  EXPECT_FALSE(unprotect_for_user(*blob).ok());
  EXPECT_FALSE(protect_for_user(bytes("t")).ok());
  ::chmod(key_file().c_str(), 0600);

  // Another key (the file replaced) cannot open the blob.
  std::filesystem::remove(key_file());
  // The mode was put back first, so this refusal comes from the absent key and not from its
  // permissions.
  EXPECT_FALSE(unprotect_for_user(*blob).ok());
  EXPECT_FALSE(std::filesystem::exists(key_file())) << "unprotect never makes a key";
  ASSERT_TRUE(protect_for_user(bytes("t")).ok());
  // The protect above made a new key, so a key is there again, but not the one the blob was made
  // with.
  EXPECT_FALSE(unprotect_for_user(*blob).ok());

  // Without a per-user folder there is no key, and none is made elsewhere.
  ProcessEnvironment no_home = root_.environment();
  no_home.unset("XDG_CONFIG_HOME").unset("HOME");
  env_ = make_system_env(no_home);
  auto homeless = protect_for_user(bytes("t"));
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error().joined(), "нет переменной APPDATA");
  EXPECT_FALSE(unprotect_for_user(*blob).ok());
  // A path joined to an empty HOME would land here, at the root of the file system.
  EXPECT_FALSE(std::filesystem::exists("/.config/mirvel-protect"));
}

TEST_F(DataProtectionTest, TheFaultyWrapperMakesEachSideFail) {
  testing::FaultPlan plan;
  testing::FaultyDataProtection faulty(system_protection(), plan);
  auto blob = faulty.protect(bytes("t"));
  ASSERT_TRUE(blob.ok());
  // The first flag fails protect and the second unprotect; each call replaces both.
  faulty.set_failures(true, false);
  EXPECT_FALSE(faulty.protect(bytes("t")).ok());
  EXPECT_TRUE(faulty.unprotect(*blob).ok());
  faulty.set_failures(false, true);
  EXPECT_TRUE(faulty.protect(bytes("t")).ok());
  EXPECT_FALSE(faulty.unprotect(*blob).ok());
}

}  // namespace
}  // namespace mirvel::platform
