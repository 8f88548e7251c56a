#include "desktop/app_log.h"

#include <string>

#include "desktop/device_identity.h"

namespace mirvel::desktop {

void append_log_line(platform::Env& env, std::string_view text) {
  auto folder = app_data_dir(env);
  if (!folder) return;
  (void)env.files().ensure_private_dir(*folder);

  std::string line = platform::log_stamp_text(env.clock().local_time(env.clock().system_now()));
  line += ' ';
  line += text;
  line += '\n';
  (void)env.files().append_to_rotating_log(*folder / "app.log", *folder / "app.log.old", APP_LOG_ROTATE_BYTES, line);
}

}  // namespace mirvel::desktop
