/*
 * Keeps the size limit by resetting the optional, so a closed log and one never created look the
 * same to later writes.
 */
#include "service/diag_log_file.h"

#include <string>

namespace mirvel::service {

DiagLog create_diag_log(platform::Files& files, const std::filesystem::path& path) {
  Result<platform::AppendFile> file = files.create_append_file(path);
  if (!file.ok()) return std::nullopt;
  return std::move(file).value();
}

void write_diag_line(DiagLog& log, std::string_view text) {
  if (!log) return;
  Result<uint64_t> length = log->length();
  // At 262143 bytes one more line is written; at 262144 the log closes and this line is lost.
  if (length.ok() && *length > DIAG_LOG_LIMIT - 1) {
    log.reset();
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  (void)log->write(line);
}

}  // namespace mirvel::service
