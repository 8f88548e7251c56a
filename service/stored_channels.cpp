/*
 * Turns the two maps of channel times into compact JSON and back. The writer produces the object
 * form, while the reader also takes an array of up to two maps. Both forms go through read_times,
 * and the first error discards what was read so far, so a caller gets a complete result or none.
 */
#include "service/stored_channels.h"

#include "core/compact_json_writer.h"
#include "core/json_reader.h"

namespace mirvel::service {

namespace {

// The map is ordered by name, so equal times give the same text.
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

namespace {

// On an error `out` keeps the entries read before it; the caller drops them.
Status read_times(const json::Value& v, ChannelTimes& out) {
  if (!v.is_object()) return Error("a channel map is no object");
  for (const json::Member& m : v.members()) {
    // A whole number literal from 0 up to 2^64-1; the later of a repeated name wins.
    if (m.value.kind() != json::Kind::UInt) return Error("a time is no whole number of milliseconds");
    out.insert_or_assign(std::string(m.key), m.value.as_uint());
  }
  return ok_status();
}

}  // namespace

Result<StoredChannels> read_stored_channels(std::string_view text) {
  json::ParseResult<json::Document> doc = json::parse(text);
  if (!doc.ok()) return Error(doc.error().text());
  const json::Value& root = doc.value().root();
  StoredChannels stored;
  if (root.is_array()) {
    auto items = root.items();
    if (items.size() > 2) return Error("more than two channel maps");
    // [{"a":5}] gives seen a = 5 and an empty failed; [] leaves both maps empty.
    if (items.size() > 0) {
      if (Status st = read_times(items[0], stored.seen); !st.ok()) return std::move(st).error();
    }
    if (items.size() > 1) {
      if (Status st = read_times(items[1], stored.failed); !st.ok()) return std::move(st).error();
    }
    return stored;
  }
  if (!root.is_object()) return Error("channels.json holds no object");
  bool seen = false, failed = false;
  for (const json::Member& m : root.members()) {
    // Points at the flag of the key, or is null for an unknown one. A second "seen" finds its flag
    // already set and fails, while {} passes with two empty maps.
    bool* given = m.key == "seen" ? &seen : m.key == "failed" ? &failed : nullptr;
    if (!given) return Error("unknown key " + std::string(m.key));
    if (*given) return Error("key " + std::string(m.key) + " given twice");
    *given = true;
    Status st = read_times(m.value, m.key == "seen" ? stored.seen : stored.failed);
    if (!st.ok()) return std::move(st).error();
  }
  return stored;
}

}  // namespace mirvel::service
