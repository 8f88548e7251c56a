#pragma once
// The running programs behind the command list_processes: one entry per executable file name,
// with how many processes run it and the title of one of their windows. Never fails; safe from
// any thread (nothing is kept between calls).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes.h"

namespace mirvel::desktop {

struct ProcessEntry {
  std::string name;                  // trimmed and lower-cased
  std::uint32_t count = 0;           // processes with that name
  std::optional<std::string> title;  // of the first such process that shows a window
  bool operator==(const ProcessEntry&) const = default;
};

// Names never listed: system processes, the proxy cores and the two programs of Mirvel. The
// names of executable files carry the platform's suffix.
const std::vector<std::string>& excluded_process_names();

// The processes and windows that `processes` shows: entries with a title first, then the
// others, each group in byte order of the names. A failing snapshot gives an empty list.
std::vector<ProcessEntry> list_processes(platform::Processes& processes);

// {"name", "count", "title"} in that order, "title" null when absent.
nlohmann::ordered_json to_json(const std::vector<ProcessEntry>& entries);

}  // namespace mirvel::desktop
