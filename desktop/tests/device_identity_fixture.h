/*
 * Gives the device record's tests a scratch root and an environment built over it, with a known
 * machine GUID in place before a test body starts. Tests change the GUID through the in-memory
 * registry and look at the record directly on disk, so the id's source and the stored result can
 * be varied and checked separately.
 */
#pragma once
// The device record's tests: a machine GUID in the in-memory registry, over a scratch root.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/device_identity.h"
#include "desktop/tests/desktop_test_root.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {

inline constexpr std::string_view kCryptography = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";
// SHA-256 of "mirvel-desktop:" followed by kGuid.
inline constexpr const char* kGuidId = "3937f53f0702fcbc10871154c0ff03fbb45e7bd1830351d7737c92f37b8c2815";

class DeviceIdentityTest : public ::testing::Test {
protected:
  // The line feed is deliberate: kGuidId comes out only if the GUID is trimmed before hashing.
  void SetUp() override { set_guid(std::string(kGuid) + "\n"); }
  void set_guid(std::string_view text) {
    env_.memory_registry().put_text(platform::RegistryHive::local_machine, kCryptography, "MachineGuid", text);
  }
  void remove_guid() {
    env_.memory_registry().remove_value(platform::RegistryHive::local_machine, kCryptography, "MachineGuid");
  }
  std::filesystem::path folder() const { return root_.config() / "Mirvel"; }
  std::filesystem::path file() const { return folder() / "device.json"; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  ScratchRoot root_;
  // Must stay below root_, whose environment it is built from.
  platform::testing::TestEnv env_{root_.environment()};
};

}  // namespace mirvel::desktop
