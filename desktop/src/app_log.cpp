/*
 * Appends timestamped lines to app.log in the program's data folder. Failures are dropped at every
 * step, so logging never reports an error to its caller.
 */
#include "desktop/app_log.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/device_identity.h"
#include "platform/file_output.h"
#include "platform/local_time.h"

namespace mirvel::desktop {

namespace fs = std::filesystem;

void append_log_line(std::string_view text) {
  append_log_line(text, std::chrono::system_clock::now());
}

void append_log_line(std::string_view text, std::chrono::system_clock::time_point now) {
  auto folder = app_data_dir();
  if (!folder) return;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  fs::path log = *folder / "app.log";
  auto size = fs::file_size(log, ec);
  // With no log yet, file_size sets ec and the rename is skipped. An overgrown log is moved before
  // the write, so that the new line starts a fresh file.
  if (!ec && size > APP_LOG_ROTATE_BYTES) fs::rename(log, *folder / "app.log.old", ec);

  platform::LocalTime t = platform::to_local_time(now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line = stamp;
  line += text;
  line += '\n';
  (void)platform::append_to_file(log, line);
}

}  // namespace mirvel::desktop
