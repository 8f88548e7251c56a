/*
 * Builds each app.log line whole in memory, stamp first, and hands it over in a single append
 * together with the rotation limit. The text goes through one_log_line on the way, so the only
 * line feed is the one added at the end.
 */
#include "desktop/app_log.h"

#include <string>

#include "desktop/device_identity.h"

namespace mirvel::desktop {

std::string one_log_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
      continue;
    }
    // C1 controls (NEL among them) and the line and paragraph separators break lines in some
    // viewers just as a line feed does.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // U+0085 is C2 85 in UTF-8: one blank replaces both bytes and the extra step skips the second.
    // A 0xc2 that ends the text sees 0 as next and is copied.
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += ' ';
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The length test must precede the read of the
    // third byte; a sequence cut off by the end is copied.
    if (c == 0xe2 && next == 0x80 && i + 2 < text.size() &&
        (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += ' ';
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

void append_log_line(platform::Env& env, std::string_view text) {
  auto folder = app_data_dir(env);
  if (!folder) return;
  (void)env.files().ensure_private_dir(*folder);

  std::string line = platform::log_stamp_text(env.clock().local_time(env.clock().system_now()));
  line += ' ';
  line += one_log_line(text);
  line += '\n';
  (void)env.files().append_to_rotating_log(*folder / "app.log", *folder / "app.log.old", APP_LOG_ROTATE_BYTES, line);
}

}  // namespace mirvel::desktop
