/*
 * Groups the running processes by executable name and attaches a window title where one is found.
 * Window titles are gathered first, keyed by process id; the process snapshot is then filtered,
 * counted per lower-cased name and matched to those titles. Entries with a title are moved to the
 * front at the end.
 */
#include "desktop/process_list.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/unicode_text.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/program_names.h"

namespace mirvel::desktop {

namespace {

// The executable file name a process runs: its image's, else the one it was started by.
std::string image_name(const platform::ProcessInfo& p) {
  if (!p.exe.empty()) return platform::path_text(p.exe.filename());
  std::string_view argv0 = p.argv0;
  // Keeps what follows the last slash: "/usr/bin/foo" gives "foo", and text without a slash stays
  // whole.
  size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return std::string(argv0);
}

}  // namespace

const std::vector<std::string>& excluded_process_names() {
  // Built once, on first use; C++ makes this initialisation thread-safe, so concurrent callers can
  // share the list.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names = {"system", "system idle process", "registry", "memory compression"};
    for (const char* stem : {"smss", "csrss", "lsass", "dwm", "wininit", "svchost", "services", "winlogon",
                             "fontdrvhost", "xray", "sing-box", "mirvel-desktop", "mirvel-service"}) {
      names.push_back(platform::exe_file_name(stem));
    }
    return names;
  }();
  return kNames;
}

std::vector<ProcessEntry> list_processes(platform::Processes& processes) {
  // The first qualifying window of each process, from the top of the stacking order down.
  std::unordered_map<std::uint32_t, std::string> titles;
  for (const auto& w : processes.top_level_windows()) {
    if (!w.visible || w.owned || w.title.empty() || w.pid == 0) continue;
    std::string_view title = trim_unicode(w.title);
    if (title.empty()) continue;
    // try_emplace leaves an existing entry alone, so the first window met for a process id
    // supplies its title.
    titles.try_emplace(w.pid, title);
  }

  Result<std::vector<platform::ProcessInfo>> snapshot = processes.snapshot(platform::SnapshotDetail::names_and_paths);
  if (!snapshot) return {};

  const std::vector<std::string>& excluded = excluded_process_names();
  const std::string_view suffix = platform::exe_suffix();
  std::map<std::string, ProcessEntry> by_name;  // byte order of the names
  for (const auto& p : *snapshot) {
    const std::string file = utf8_lossy(image_name(p));
    const std::string_view trimmed = trim_unicode(file);
    std::string name = to_lower_unicode(trimmed);
    // The suffix is compared with the lower-cased name, so with a suffix of ".exe" a file called
    // "APP.EXE" passes too. An empty suffix would filter nothing.
    if (name.empty() || name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    // The system's rule, on the name as it runs: a name that only lower-cases to one of ours
    // is another program's.
    if (std::any_of(excluded.begin(), excluded.end(),
                    [&](const std::string& n) { return platform::is_program_name(trimmed, n); })) {
      continue;
    }
    // Creates the entry on first sight. "Foo" and "foo" share one entry with a count of 2, since
    // the key is lower-cased.
    ProcessEntry& e = by_name[name];
    e.name = name;
    ++e.count;
    // Later processes of the same name are asked for a title only while none has been found.
    if (!e.title) {
      if (auto it = titles.find(p.pid); it != titles.end()) e.title = it->second;
    }
  }

  std::vector<ProcessEntry> list;
  list.reserve(by_name.size());
  for (auto& [name, e] : by_name) list.push_back(std::move(e));
  // The comparison looks only at whether a title is present; the stable sort keeps the map's name
  // order within both groups.
  std::stable_sort(list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
    return a.title.has_value() && !b.title.has_value();
  });
  return list;
}

nlohmann::ordered_json to_json(const std::vector<ProcessEntry>& entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["count"] = e.count;
    j["title"] = e.title ? nlohmann::ordered_json(*e.title) : nlohmann::ordered_json(nullptr);
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace mirvel::desktop
