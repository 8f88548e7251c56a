#pragma once
// channels.json: {"seen":{name:ms,...},"failed":{name:ms,...}}, times in milliseconds since 1970.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::service {

using ChannelTimes = std::map<std::string, uint64_t, std::less<>>;

struct StoredChannels {
  ChannelTimes seen;
  ChannelTimes failed;
  bool operator==(const StoredChannels&) const = default;
};

// Compact, "seen" before "failed", no final line feed. Fails only on a name that is not UTF-8.
Result<std::string> write_stored_channels(const StoredChannels& stored);

// The object form (either key may be missing) or the array form [seen, failed] (missing
// trailing elements give empty maps). Another key, a key twice, a map that is no object or a
// time that is no whole number from 0 to 2^64-1 makes the text unreadable; a name given twice
// within one map keeps its later time.
Result<StoredChannels> read_stored_channels(std::string_view text);

}  // namespace mirvel::service
