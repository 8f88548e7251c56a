/*
 * Puts the remark after a fixed prefix, unescaped and at full length.
 */
#include "core/pipe_error_codes.h"

namespace mirvel::pipe {

std::string bad_node_message(std::string_view remark) {
  return "негодный узел: " + std::string(remark);
}

}  // namespace mirvel::pipe
