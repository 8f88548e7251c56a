/*
 * Keeps two maps from a channel's name to the wall-clock millisecond of its last mark, one for
 * traffic and one for failures; a mark in one erases the name from the other. The public
 * operations take the mutex and load the file before they touch the maps, and after that memory is
 * what counts: the file is only written, never read again. Old entries are dropped at loading, and
 * later the readers filter them out by the same cutoffs.
 */
#include "service/channel_store.h"

#include <memory>
#include <utility>

#include "core/unicode_text.h"
#include "service/service_log.h"

namespace mirvel::service {

namespace {

// Clamped at 0, as the unsigned difference would wrap round: now 5000 with a window of 3600000
// gives 0, and every entry counts.
uint64_t cutoff(uint64_t now, uint64_t window) { return now < window ? 0 : now - window; }

void prune(ChannelTimes& times, uint64_t from) {
  std::erase_if(times, [from](const auto& entry) { return entry.second < from; });
}

std::vector<std::string> names_since(const ChannelTimes& times, uint64_t from) {
  std::vector<std::string> names;
  for (const auto& [name, ms] : times) {
    if (ms >= from) names.push_back(name);
  }
  return names;
}

}  // namespace

ChannelStore::ChannelStore(platform::Files& files, std::filesystem::path data_dir, WallClock now)
    : files_(files), data_dir_(std::move(data_dir)), now_(std::move(now)) {}

void ChannelStore::load_channels() {
  if (loaded_) return;
  // Set before the read, so a missing or malformed file is tried once and the store then starts
  // empty; the next save replaces that file.
  loaded_ = true;
  Result<std::string> text = files_.read_whole_file(data_dir_ / CHANNELS_FILE);
  if (!text.ok() || !is_valid_utf8(*text)) return;
  Result<StoredChannels> stored = read_stored_channels(*text);
  if (!stored.ok()) return;
  uint64_t now = now_();
  prune(stored->seen, cutoff(now, SEEN_WINDOW_MS));
  prune(stored->failed, cutoff(now, FAILED_WINDOW_MS));
  maps_ = std::move(stored).value();
}

void ChannelStore::save_channels() {
  Result<std::string> text = write_stored_channels(maps_);
  if (!text.ok()) return;
  // A folder that is no folder of ours (a link, say) gets nothing. A failed replacement leaves
  // channels.json as it was (the new text goes to a temporary file beside it first and is renamed
  // over it).
  if (Status dir = files_.ensure_owner_only_dir(data_dir_); !dir) {
    log_line("не записать " + std::string(CHANNELS_FILE) + ": " + dir.error().joined());
    return;
  }
  (void)platform::replace_file(files_, data_dir_ / CHANNELS_FILE, *text, platform::FileAccess::readable_by_all);
}

void ChannelStore::mark_seen(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  load_channels();
  if (auto it = maps_.failed.find(name); it != maps_.failed.end()) maps_.failed.erase(it);
  uint64_t now = now_();
  bool added = maps_.seen.insert_or_assign(std::string(name), now).second;
  // A clock set back counts as no time passed. With a last save at 100000, a known name marked at
  // 130000 changes memory alone, while one at 160000 is saved.
  uint64_t since_save = now < last_seen_save_ms_ ? 0 : now - last_seen_save_ms_;
  if (!added && since_save < SEEN_SAVE_INTERVAL_MS) return;
  // Moved on before the save, so a failed save also waits out the interval unless a new name or a
  // failure comes.
  last_seen_save_ms_ = now;
  save_channels();
}

void ChannelStore::mark_failed(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  load_channels();
  if (auto it = maps_.seen.find(name); it != maps_.seen.end()) maps_.seen.erase(it);
  maps_.failed.insert_or_assign(std::string(name), now_());
  save_channels();
}

std::vector<std::string> ChannelStore::seen_channels() {
  std::lock_guard<std::mutex> lock(mutex_);
  load_channels();
  return names_since(maps_.seen, cutoff(now_(), SEEN_WINDOW_MS));
}

std::vector<std::string> ChannelStore::failed_channels() {
  std::lock_guard<std::mutex> lock(mutex_);
  load_channels();
  return names_since(maps_.failed, cutoff(now_(), FAILED_WINDOW_MS));
}

std::shared_ptr<ChannelStore> service_channel_store(platform::Env& env) {
  return std::make_shared<ChannelStore>(env.files(), env.paths().machine_data_dir(),
                                        [&clock = env.clock()] { return wall_clock_ms(clock); });
}

}  // namespace mirvel::service
