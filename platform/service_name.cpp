/*
 * Accepts a name only if each byte is in a fixed ASCII set, so the locale plays no part and a
 * UTF-8 letter beyond ASCII is refused.
 */
#include "platform/service_name.h"

namespace mirvel::platform {

bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace mirvel::platform
