/*
 * Answers lookups and edits on a sorted map of names to values; edits change this copy alone, not
 * the process's environment.
 */
#include "platform/process_environment.h"

namespace mirvel::platform {

std::string ProcessEnvironment::value(std::string_view name) const {
  auto it = variables_.find(name);
  return it == variables_.end() ? std::string() : it->second;
}

bool ProcessEnvironment::has(std::string_view name) const { return variables_.find(name) != variables_.end(); }

std::vector<std::pair<std::string, std::string>> ProcessEnvironment::with_prefix(std::string_view prefix) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Names with a common prefix lie together in the sorted map: for "LC_" the walk starts past
  // LANG, gathers LC_ALL and stops at PATH. An empty prefix gives every variable.
  for (auto it = variables_.lower_bound(prefix); it != variables_.end() && it->first.starts_with(prefix); ++it) {
    out.emplace_back(it->first, it->second);
  }
  return out;
}

ProcessEnvironment& ProcessEnvironment::set(std::string_view name, std::string_view value) {
  variables_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

ProcessEnvironment& ProcessEnvironment::unset(std::string_view name) {
  if (auto it = variables_.find(name); it != variables_.end()) variables_.erase(it);
  return *this;
}

}  // namespace mirvel::platform
