#pragma once
// tunnel-diag.log: sing-box's standard output and standard error, line by line.

#include <filesystem>
#include <memory>
#include <mutex>

#include "service/diag_log_file.h"
#include "service/line_reader.h"

namespace mirvel::service {

// The log as the two copiers of one sing-box run share it; the file is closed when the last
// copier lets go. The mutex is held for one line at a time: its length check, the closing at
// the limit and its write.
struct TunnelLog {
  std::mutex mutex;
  DiagLog file;
};

// Creates `path` empty (opened for appending) for a new run; the log holds no file when that
// fails, and the copiers then drop every line.
std::shared_ptr<TunnelLog> create_tunnel_log(platform::Files& files, const std::filesystem::path& path);

// Thread body: copies the stream's lines into the log until the stream ends. After the log is
// gone (limit reached, never created) or after a line that is not UTF-8, the rest of the stream
// is read and dropped, so sing-box never waits on a full pipe.
void copy_tunnel_output(std::shared_ptr<TunnelLog> log, ByteSource source);

}  // namespace mirvel::service
