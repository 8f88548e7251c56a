#include "platform/testing/leftover_processes.h"

#include <algorithm>

namespace mirvel::platform::testing {

namespace {

bool lies_under(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto f = file.lexically_normal();
  const auto d = folder.lexically_normal();
  auto [in_folder, in_file] = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
  // A folder given with a trailing separator ends in an empty element.
  return (in_folder == d.end() || (std::next(in_folder) == d.end() && in_folder->empty())) && in_file != f.end();
}

}  // namespace

std::size_t kill_processes_under(Processes& processes, const std::filesystem::path& folder) {
  auto snapshot = processes.snapshot(SnapshotDetail::names_and_paths);
  if (!snapshot) return 0;
  std::size_t ended = 0;
  for (const ProcessInfo& p : *snapshot) {
    if (p.exe.empty() || !lies_under(p.exe, folder)) continue;
    auto opened = processes.open(p.pid);
    // The image looked at is the one that is killed: the id cannot name another meanwhile.
    if (!opened) continue;
    auto image = opened->image_path();
    if (!image || !lies_under(*image, folder)) continue;
    if (opened->kill()) ++ended;
  }
  return ended;
}

}  // namespace mirvel::platform::testing
