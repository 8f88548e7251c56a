/*
 * Claims the data folder and, only when that is refused with access_denied, moves what stands
 * there aside and claims once more. Any other error is returned as it came, with nothing moved.
 * Success is an empty optional or the log line about the move.
 */
#include "service/data_folder.h"

#include <cstdio>
#include <filesystem>

#include "core/unicode_text.h"
#include "platform/path_text.h"

namespace mirvel::service {

namespace {

namespace fs = std::filesystem;

// Tries the names in turn; a name another account took meanwhile is only one more try.
constexpr int kAsideNames = 20;

// With a four-digit year the text takes 24 characters, so it fits the 32 bytes with its
// terminator.
std::string time_suffix(const platform::LocalTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, ".foreign-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// For messages only: the lossy text may differ from the real name, so the moves use the path
// itself.
std::string shown(const fs::path& p) { return utf8_lossy(platform::path_text(p)); }

}  // namespace

Result<std::optional<std::string>> claim_data_folder(platform::Env& env) {
  platform::Files& files = env.files();
  const fs::path dir = env.paths().machine_data_dir();
  Status own = files.ensure_owner_only_dir(dir);
  if (own) return std::optional<std::string>();
  if (own.error().kind() != ErrorKind::access_denied) return std::move(own).error();

  const fs::path base = dir.parent_path() / platform::text_path(platform::path_text(dir.filename()) +
                                                                 time_suffix(env.clock().local_time(env.clock().system_now())));
  fs::path aside;
  Status moved = own;
  // The first try is the bare name, then "-2" up to "-20". Only a taken name leads to another try;
  // any other failure ends the loop.
  for (int n = 1; n <= kAsideNames; ++n) {
    aside = n == 1 ? base : platform::text_path(platform::path_text(base) + "-" + std::to_string(n));
    moved = files.move_folder(dir, aside);
    if (moved || moved.error().kind() != ErrorKind::exists) break;
  }
  if (!moved) {
    return std::move(moved).error().context("папка данных " + shown(dir) + " чужая (" + own.error().joined() +
                                            "), и отодвинуть её не удалось");
  }
  // The name is free between the move and this call, so the claim can still fail; the old folder
  // then stays aside.
  if (Status made = files.ensure_owner_only_dir(dir); !made) {
    return std::move(made).error().context("папка данных " + shown(dir) + " отодвинута, но новая не создана");
  }
  return std::optional<std::string>("запуск: папка данных " + shown(dir) + " была чужой (" + own.error().joined() +
                                    ") - отодвинута в " + shown(aside) + ", создана своя");
}

}  // namespace mirvel::service
