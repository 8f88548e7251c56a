#pragma once
// The channel a core run is using now, as xray names it in its output.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace mirvel::service {

// One cell per core run, shared between the run and its xray output reader so that either may
// end first. -1 until xray names a channel. Only the reader stores into it; anyone may load at
// any time (single-word atomic accesses).
struct CurrentChannel {
  std::atomic<int64_t> index{-1};
};

using CurrentChannelCell = std::shared_ptr<CurrentChannel>;

inline CurrentChannelCell make_current_channel() { return std::make_shared<CurrentChannel>(); }

// The index in use when the cell names one of `channel_count` channels. The reader stores what
// xray prints unchecked, so -1 and every value outside 0..channel_count-1 name no channel.
inline std::optional<size_t> channel_in_use(const CurrentChannel& cell, size_t channel_count) {
  int64_t v = cell.index.load();
  if (v < 0 || static_cast<uint64_t>(v) >= channel_count) return std::nullopt;
  return static_cast<size_t>(v);
}

}  // namespace mirvel::service
