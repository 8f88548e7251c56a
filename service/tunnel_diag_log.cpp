/*
 * Sets up one diagnostic log for a run and pumps a byte stream into it line by line; the copiers
 * share the log through a shared_ptr.
 */
#include "service/tunnel_diag_log.h"

#include <utility>

namespace mirvel::service {

std::shared_ptr<TunnelLog> create_tunnel_log(platform::Files& files, const std::filesystem::path& path) {
  auto log = std::make_shared<TunnelLog>();
  log->file = create_diag_log(files, path);
  return log;
}

void copy_tunnel_output(std::shared_ptr<TunnelLog> log, ByteSource source) {
  LineReader reader(std::move(source));
  std::string_view line;
  while (reader.next_text(line)) {
    // Taken only after a line has been read, so a copier waiting on a quiet stream does not hold
    // up the other.
    std::lock_guard<std::mutex> lock(log->mutex);
    write_diag_line(log->file, line);
  }
  reader.close();
  log.reset();
}

}  // namespace mirvel::service
