/*
 * Names the two files this program replaces through temporary ones, device.json and the proxy
 * stash, and lets the platform sweep remove their stale leftovers; without a data folder nothing
 * is touched.
 */
#include "desktop/stale_temp_files.h"

#include <vector>

#include "desktop/device_identity.h"
#include "desktop/system_proxy.h"
#include "platform/stale_replacements.h"

namespace mirvel::desktop {

std::size_t remove_stale_temp_files(platform::Env& env) {
  auto folder = app_data_dir(env);
  if (!folder) return 0;
  std::vector<std::filesystem::path> owned = {*folder / "device.json"};
  if (auto stash = stash_path(env)) owned.push_back(*stash);
  return platform::remove_stale_replacements(env.files(), env.clock(), owned);
}

}  // namespace mirvel::desktop
