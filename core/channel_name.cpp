/*
 * Shortens a remark to its channel name without copying it.
 */
#include "core/channel_name.h"

namespace mirvel {

std::string_view channel_name(std::string_view remark) {
  return remark.substr(0, remark.find(" app_"));
}

}  // namespace mirvel
