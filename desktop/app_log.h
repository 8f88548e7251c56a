#pragma once
// app.log in the per-user data folder: one line per event, "YYYY-MM-DD HH:MM:SS text" in local
// time. Above APP_LOG_ROTATE_BYTES the file becomes app.log.old before the next line.
//
// Each line opens, appends and closes the file, owner-only in a folder private to the person.
// Lines of two processes can interleave (a line itself is written with one write); the size
// check and the rotation are made under a lock on app.log, so two processes never rotate one
// generation twice and no line is lost to a rotation.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace mirvel::desktop {

inline constexpr uint64_t APP_LOG_ROTATE_BYTES = 262144;

// Appends "stamp text\n", stamped by the environment's clock, the text made one line by
// one_log_line: whoever hands a text in (a script in the page among them) cannot start a line
// that poses as the program's own. Never fails and never reports: without a data folder, or
// when a step fails, the line is lost.
void append_log_line(platform::Env& env, std::string_view text);

// `text` with every control character (C0, DEL, C1) and each line or paragraph separator
// (U+2028, U+2029) replaced by a blank; everything else, invalid UTF-8 too, as it stands.
std::string one_log_line(std::string_view text);

}  // namespace mirvel::desktop
