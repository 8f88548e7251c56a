#pragma once
// JSON text in the order the caller gives, without any white space. For records whose key order
// is part of their format (a sorted map would put "code" before "state").
//
// Texts are escaped as JSON requires and no further: the double quote and the backslash, the
// short escapes \b \f \n \r \t, every other character below 0x20 as \u00xx with lower-case hex
// digits; the slash, DEL and all non-ASCII characters are written as they are, in UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mirvel {

// Builds one document. The caller keeps the nesting right; keys go only into objects.
class CompactJsonWriter {
public:
  CompactJsonWriter& begin_object();
  CompactJsonWriter& end_object();
  CompactJsonWriter& begin_array();
  CompactJsonWriter& end_array();
  CompactJsonWriter& key(std::string_view name);
  CompactJsonWriter& string(std::string_view text);
  CompactJsonWriter& uint(uint64_t value);
  CompactJsonWriter& boolean(bool value);

  // The text; fails when a key or text was not valid UTF-8.
  Result<std::string> finish() &&;

private:
  void before_value();
  CompactJsonWriter& open(char bracket);
  CompactJsonWriter& close(char bracket);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written into it yet
  bool after_key_ = false;
  bool valid_ = true;
};

}  // namespace mirvel
