#include "service/core_diag_log.h"

#include <utility>

#include "service/diag_log_file.h"
#include "service/service_log.h"
#include "service/xray_line.h"

namespace mirvel::service {

namespace {

constexpr std::string_view CORE_DIAG_FILE = "core-diag.log";
constexpr std::string_view TABLE_HEADER = "--- какой канал под каким номером:";

std::string table_line(size_t index, const std::string& name) {
  return "    p" + std::to_string(index) + " = " + name;
}

std::string failed_mark_line(size_t index, const std::string& name) {
  return "    p" + std::to_string(index) + " провалил пробы подряд - снимаю с проверенных: " + name;
}

// Failure times of each channel, per reader: at most PROBE_FAILURE_LIMIT within the window.
class ProbeFailures {
public:
  explicit ProbeFailures(size_t channels) : times_(channels) {}

  // Records a failure of `index` at `now`; true when it is the one that reaches the limit, and
  // the count then starts again.
  bool record(size_t index, uint64_t now) {
    std::vector<uint64_t>& list = times_[index];
    std::erase_if(list, [now](uint64_t t) {
      uint64_t age = t > now ? 0 : now - t;
      return age > PROBE_FAILURE_WINDOW_MS;
    });
    list.push_back(now);
    if (list.size() < PROBE_FAILURE_LIMIT) return false;
    list.clear();
    return true;
  }

private:
  std::vector<std::vector<uint64_t>> times_;
};

}  // namespace

CoreDiagSinks service_core_diag_sinks(platform::Env& env, const std::filesystem::path& data_dir,
                                      std::shared_ptr<ChannelStore> channels) {
  return CoreDiagSinks{&env.files(), data_dir, [&clock = env.clock()] { return wall_clock_ms(clock); },
                       [channels = std::move(channels)](const std::string& name) {
                         if (channels) channels->mark_failed(name);
                       }};
}

void core_diag_writer(const std::vector<std::string>& channel_names, CurrentChannel& cell,
                      ByteSource source, const CoreDiagSinks& sinks) {
  // A folder that is no folder of ours (a link, say) gets no log; the tracking goes on.
  DiagLog log;
  if (Status dir = sinks.files->ensure_owner_only_dir(sinks.data_dir); dir) {
    log = create_diag_log(*sinks.files, sinks.data_dir / CORE_DIAG_FILE);
  } else {
    log_line("не записать " + std::string(CORE_DIAG_FILE) + ": " + dir.error().joined());
  }
  write_diag_line(log, TABLE_HEADER);
  for (size_t i = 0; i < channel_names.size(); ++i) write_diag_line(log, table_line(i, channel_names[i]));

  ProbeFailures failures(channel_names.size());
  LineReader reader(std::move(source));
  std::string_view line;
  while (reader.next_text(line)) {
    if (std::optional<uint64_t> mark = xray_channel_mark(line)) {
      // Stored as xray printed it; readers of the cell check the range.
      cell.index.store(static_cast<int64_t>(*mark));
      continue;
    }
    std::optional<uint64_t> probe = xray_probe_failure(line);
    if (probe && *probe < channel_names.size()) {
      size_t index = static_cast<size_t>(*probe);
      if (failures.record(index, sinks.now())) {
        write_diag_line(log, failed_mark_line(index, channel_names[index]));
        sinks.mark_failed(channel_names[index]);
      }
    }
    if (!is_xray_accepted_line(line)) write_diag_line(log, line);
  }
  reader.close();
}

void xray_stdout_thread(platform::Env& env, std::vector<std::string> channel_names, CurrentChannelCell cell,
                        ByteSource source, const std::filesystem::path& data_dir,
                        std::shared_ptr<ChannelStore> channels) {
  core_diag_writer(channel_names, *cell, std::move(source),
                   service_core_diag_sinks(env, data_dir, std::move(channels)));
}

}  // namespace mirvel::service
