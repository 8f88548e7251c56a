#pragma once
// The update downloads' tests: the makers' key in them and the releases it signs, the name most
// of them save under, and what a test looks at afterwards.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/release_signature.h"
#include "platform/registry.h"
#include "platform/testing/memory_registry.h"

namespace mirvel::desktop::download_test {

inline const ReleaseKeyPair kKey = make_release_key_pair().value();

// The releases the downloads are signed as.
inline const ReleaseSubject kDesktop{"mirvel-desktop", "2.0"};
inline const ReleaseSubject kService{"mirvel-service", "2.0"};
inline const ReleaseSubject kSetup{"mirvel-setup", "2.0"};

inline std::string signed_by(const ReleaseKeyPair& key, std::string_view program,
                             const ReleaseSubject& as = kDesktop) {
  return std::string(program) + release_signature_block(program, as, key.private_pem).value();
}

// Most downloads are parts of the desktop program, signed as kDesktop.
inline const std::string kPart = "mirvel-desktop-part";

// Everything in a folder, partial files included, sorted by name.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The person's Internet Settings: the proxy on or off, its server text and its bypass list.
inline void set_internet_settings(platform::testing::MemoryRegistry& registry, std::uint32_t enable,
                                  const std::string& server, const std::string& bypass) {
  constexpr std::string_view kInternet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const auto* e = reinterpret_cast<const std::uint8_t*>(&enable);
  registry.put_value(platform::RegistryHive::current_user, kInternet, "ProxyEnable", platform::kRegDword,
                     std::vector<std::uint8_t>(e, e + 4));
  registry.put_text(platform::RegistryHive::current_user, kInternet, "ProxyServer", server);
  registry.put_text(platform::RegistryHive::current_user, kInternet, "ProxyOverride", bypass);
}

}  // namespace mirvel::desktop::download_test
