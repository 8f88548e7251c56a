#pragma once
// The text form of the cores' configuration documents: keys in ascending byte order at every
// level, two-space indentation, ": " between key and value, {} and [] for empty containers,
// JSON escaping only where required (non-ASCII and "/" raw), no line break at the end.

#include <nlohmann/json.hpp>

#include <string>

namespace mirvel {

// Never throws: a text that is not UTF-8 gets U+FFFD in place of its bad bytes.
std::string config_text(const nlohmann::json& document);

}  // namespace mirvel
