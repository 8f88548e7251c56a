#include "core/config_text.h"

namespace mirvel {

std::string config_text(const nlohmann::json& document) {
  // nlohmann::json keeps objects in std::map, which orders keys by plain byte comparison.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mirvel
