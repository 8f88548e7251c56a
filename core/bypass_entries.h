#pragma once
// The person's exception entries as the tunnel uses them: program entries become lower-case
// file names, site entries bare lower-case host names.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

// The part after the last "/" or "\", trimmed (Unicode White_Space), lower-cased (full mapping).
// Empty when nothing is left: such an entry names no program.
std::string normalize_app_name(std::string_view entry);

// The non-empty normalize_app_name results, in entry order, repeats kept.
std::vector<std::string> listed_app_names(std::span<const std::string> entries);

// The bare lower-case host of a site entry, or empty when the entry is no host name. Steps, in
// order: trim and lower-case; keep what follows the last "://"; cut at the first "/", then at the
// first "?"; keep what follows the last "@"; cut at the first ":"; strip leading and trailing ".";
// keep the result only when it holds a "." and no blank (U+0020). No IDNA conversion.
std::string normalize_site(std::string_view entry);

// The non-empty normalize_site results, in entry order, repeats kept.
std::vector<std::string> site_hosts(std::span<const std::string> entries);

}  // namespace mirvel
