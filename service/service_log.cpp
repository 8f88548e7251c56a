/*
 * Writes a line to standard error and, while a sink is set, a stamped copy of it to the rotating
 * file. One mutex covers the sink and both writes, so ServiceLogFile, which sets and clears the
 * sink, cannot change it in the middle of a line.
 */
#include "service/service_log.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace mirvel::service {

namespace {

struct FileSink {
  platform::Env* env;
  std::filesystem::path dir;
  // Stays false when the folder could not be made, so the next line tries again.
  bool dir_made = false;
};

// Immortal: detached threads log until the process ends.
std::mutex& log_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::optional<FileSink>& file_sink() {
  static auto* sink = new std::optional<FileSink>;
  return *sink;
}

}  // namespace

void log_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::lock_guard<std::mutex> lock(log_mutex());
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
  std::optional<FileSink>& sink = file_sink();
  // With no sink set, standard error alone gets the line.
  if (!sink) return;
  platform::Env& env = *sink->env;
  if (!sink->dir_made) sink->dir_made = env.files().ensure_owner_only_dir(sink->dir).ok();
  const std::string stamped = platform::log_stamp_text(env.clock().local_time(env.clock().system_now())) + " " + whole;
  (void)env.files().append_to_rotating_log(sink->dir / SERVICE_LOG_FILE, sink->dir / SERVICE_PREV_LOG_FILE,
                                           SERVICE_LOG_ROTATE_BYTES, stamped);
}

ServiceLogFile::ServiceLogFile(platform::Env& env, std::filesystem::path dir) {
  std::lock_guard<std::mutex> lock(log_mutex());
  file_sink() = FileSink{&env, std::move(dir)};
}

ServiceLogFile::~ServiceLogFile() {
  // Waits for a line still being written; once the sink is cleared, logging no longer touches env.
  std::lock_guard<std::mutex> lock(log_mutex());
  file_sink().reset();
}

}  // namespace mirvel::service
