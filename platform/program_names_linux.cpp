/*
 * Folds only `name`, so for valid text a `wanted` holding capitals matches nothing, not even
 * itself.
 */
#include "platform/program_names.h"

#include "core/unicode_text.h"

namespace mirvel::platform {

bool is_program_name(std::string_view name, std::string_view wanted) {
  if (!is_valid_utf8(name) || !is_valid_utf8(wanted)) return name == wanted;
  return to_lower_unicode(name) == wanted;
}

}  // namespace mirvel::platform
