/*
 * Reduces raw entries to bare names by cutting views of the text and copying what is left. The two
 * list functions hand their one-entry normalizer to a shared loop, which drops entries that come
 * back empty.
 */
#include "core/bypass_entries.h"

#include "core/unicode_text.h"

namespace mirvel {

std::string normalize_app_name(std::string_view entry) {
  const size_t slash = entry.find_last_of("/\\");
  // A trailing separator leaves nothing, so "C:\Tools\" comes out empty.
  if (slash != std::string_view::npos) entry.remove_prefix(slash + 1);
  return to_lower_unicode(trim_unicode(entry));
}

namespace {

std::vector<std::string> non_empty_results(std::span<const std::string> entries,
                                           std::string (*normalize)(std::string_view)) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string result = normalize(e);
    if (!result.empty()) out.push_back(std::move(result));
  }
  return out;
}

// What follows the last `mark`, or all of `s`. A plain backward scan: string_view::rfind compares
// at every position.
std::string_view after_last(std::string_view s, std::string_view mark) {
  // Stopping at mark.size() keeps end - mark.size() from wrapping below zero; `mark` must not be
  // empty.
  for (size_t end = s.size(); end >= mark.size(); --end) {
    if (s[end - 1] == mark.back() && s.substr(end - mark.size(), mark.size()) == mark) {
      return s.substr(end);
    }
  }
  return s;
}

std::string_view before_first(std::string_view s, char mark) {
  return s.substr(0, s.find(mark));
}

}  // namespace

std::string normalize_site(std::string_view entry) {
  // `s` only views this string, so it has to live until the copy at the end.
  const std::string lowered = to_lower_unicode(trim_unicode(entry));
  std::string_view s = lowered;
  s = after_last(s, "://");
  s = before_first(s, '/');
  s = before_first(s, '?');
  s = after_last(s, "@");
  s = before_first(s, ':');
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with('.')) s.remove_suffix(1);
  if (s.find('.') == std::string_view::npos || s.find(' ') != std::string_view::npos) return {};
  return std::string(s);
}

std::vector<std::string> listed_app_names(std::span<const std::string> entries) {
  return non_empty_results(entries, normalize_app_name);
}

std::vector<std::string> site_hosts(std::span<const std::string> entries) {
  return non_empty_results(entries, normalize_site);
}

}  // namespace mirvel
