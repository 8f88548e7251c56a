#pragma once
// The channel statistics: which channels lately carried traffic and which lately failed, kept
// across runs in channels.json in the data folder.
//
// Thread-safe: every operation takes the store's own mutex. Lock order: the service state's
// mutex before this one, never the other way; the store takes no other lock. No operation
// fails its caller: a missing or unreadable file is an empty store and a failed save is dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "service/stored_channels.h"
#include "service/wall_clock.h"

namespace mirvel::service {

// The store's file in the service's data folder.
inline constexpr std::string_view CHANNELS_FILE = "channels.json";

inline constexpr uint64_t SEEN_WINDOW_MS = 604800000;   // 7 days
inline constexpr uint64_t FAILED_WINDOW_MS = 3600000;   // 1 hour
inline constexpr uint64_t SEEN_SAVE_INTERVAL_MS = 60000;

class ChannelStore {
public:
  // A store over <data_dir>/channels.json, read on first use, through `files`, which outlives it.
  ChannelStore(platform::Files& files, std::filesystem::path data_dir, WallClock now);
  ChannelStore(const ChannelStore&) = delete;
  ChannelStore& operator=(const ChannelStore&) = delete;

  // Marks the channel as carrying traffic now, and no longer failed. Saves when the name is new
  // to the seen map, otherwise at most once per SEEN_SAVE_INTERVAL_MS across all names. An
  // empty name does nothing at all.
  void mark_seen(std::string_view name);

  // Marks the channel failed now, and no longer seen; always saves. An empty name does nothing.
  void mark_failed(std::string_view name);

  // Fresh copies, each name once, in no particular order: the names seen within SEEN_WINDOW_MS
  // and failed within FAILED_WINDOW_MS. An entry exactly a window old still counts.
  std::vector<std::string> seen_channels();
  std::vector<std::string> failed_channels();

private:
  // REQUIRES: mutex_ held.
  void load_channels();
  void save_channels();

  platform::Files& files_;
  const std::filesystem::path data_dir_;
  const WallClock now_;
  std::mutex mutex_;
  StoredChannels maps_;
  bool loaded_ = false;
  uint64_t last_seen_save_ms_ = 0;
};

// The service's store over channels.json in env's machine data folder, on env's files and clock;
// env outlives it. The service makes one and hands it to everybody who marks or reads channels:
// two stores over one file would overwrite each other's marks with older copies. Shared, so the
// last of the threads that mark (a core's output reader may end after the pipe server and the
// supervisor) lets it go.
std::shared_ptr<ChannelStore> service_channel_store(platform::Env& env);

}  // namespace mirvel::service
