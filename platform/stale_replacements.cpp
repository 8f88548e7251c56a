/*
 * Lists each target's leftovers and removes those old enough, judging them all against one reading
 * of the wall clock.
 */
#include "platform/stale_replacements.h"

namespace mirvel::platform {

std::size_t remove_stale_replacements(Files& files, Clock& clock, std::span<const std::filesystem::path> targets,
                                      std::chrono::nanoseconds min_age) {
  const auto now = clock.system_now();
  std::size_t removed = 0;
  for (const auto& target : targets) {
    auto leftovers = files.replacement_leftovers(target);
    if (!leftovers) continue;
    for (const ReplacementLeftover& l : *leftovers) {
      // With a minimum of 60 seconds, a file aged exactly 60 stays and one aged 61 goes.
      if (l.written > now || now - l.written <= min_age) continue;
      if (files.remove_file(l.path)) ++removed;
    }
  }
  return removed;
}

}  // namespace mirvel::platform
