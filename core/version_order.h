#pragma once
// The order of version texts, by the page's own rule: each dotted piece counts by its leading
// digits (anything else, a letter first or a sign, counts as 0) and missing places count as 0,
// so "1.2" equals "1.2.0", "0.2.0-beta" is 0.2.0 and "v1.2" is 0.2.

#include <string_view>

namespace mirvel {

// Negative when `a` is lower than `b`, 0 when they are the same version, positive when higher.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace mirvel
