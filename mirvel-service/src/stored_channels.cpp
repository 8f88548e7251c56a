/*
 * Writes the two channel time maps as one compact JSON object, seen first, with both keys present
 * even when a map is empty.
 */
#include "stored_channels.h"

#include "compact_json_writer.h"

namespace mirvel::service {

namespace {

// Times are written as plain unsigned numbers, so a map holding a at 1 becomes {"a":1}.
void write_times(CompactJsonWriter& w, std::string_view key, const ChannelTimes& times) {
  w.key(key).begin_object();
  for (const auto& [name, ms] : times) w.key(name).uint(ms);
  w.end_object();
}

}  // namespace

Result<std::string> write_stored_channels(const StoredChannels& stored) {
  CompactJsonWriter w;
  w.begin_object();
  write_times(w, "seen", stored.seen);
  write_times(w, "failed", stored.failed);
  w.end_object();
  return std::move(w).finish();
}

Result<StoredChannels> read_stored_channels(std::string_view) {
  return Error("not yet readable");
}

}  // namespace mirvel::service
