#pragma once
// core-diag.log: a filtered copy of xray's output, headed by the run's channel table. While it
// copies, the reader tracks the channel in use and marks channels that keep failing probes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "service/channel_store.h"
#include "service/current_channel.h"
#include "service/line_reader.h"
#include "service/wall_clock.h"

namespace mirvel::service {

// Probe failures of one channel within the window that mark it failed.
inline constexpr uint64_t PROBE_FAILURE_WINDOW_MS = 120000;
inline constexpr size_t PROBE_FAILURE_LIMIT = 3;

// What the reader writes to, besides the cell.
struct CoreDiagSinks {
  platform::Files* files;          // outlives the reader
  std::filesystem::path data_dir;  // core-diag.log goes here; created when missing
  WallClock now;
  std::function<void(const std::string& channel_name)> mark_failed;
};

// The service's own: env's files and clock, the data folder, and `channels` for the marks (none:
// the marks go nowhere).
CoreDiagSinks service_core_diag_sinks(platform::Env& env, const std::filesystem::path& data_dir,
                                      std::shared_ptr<ChannelStore> channels);

// Creates core-diag.log anew and copies xray's output into it until the stream ends, storing
// the channel xray names into `cell`. A line that is not UTF-8 ends tracking, marking and
// logging; the stream is drained to its end all the same. Never fails: without a log file the
// tracking goes on. Holds no lock but the store's inside `mark_failed`.
void core_diag_writer(const std::vector<std::string>& channel_names, CurrentChannel& cell,
                      ByteSource source, const CoreDiagSinks& sinks);

// Thread body for one xray run: `core_diag_writer` with the service's sinks; the source and the
// reference to the cell are released when it returns.
void xray_stdout_thread(platform::Env& env, std::vector<std::string> channel_names, CurrentChannelCell cell,
                        ByteSource source, const std::filesystem::path& data_dir,
                        std::shared_ptr<ChannelStore> channels);

}  // namespace mirvel::service
