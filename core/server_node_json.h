#pragma once
// Writing of node records: every key, also where the text is empty. nlohmann's default objects
// keep keys in ascending byte order, as the desktop program's requests have them.

#include <nlohmann/json.hpp>

#include "core/server_node.h"

namespace mirvel {

nlohmann::json node_protocol_json(const NodeProtocol& protocol);
nlohmann::json server_node_json(const ServerNode& node);

// Lets `nlohmann::json j = node;` and vectors of nodes work.
inline void to_json(nlohmann::json& j, const ServerNode& node) { j = server_node_json(node); }

}  // namespace mirvel
