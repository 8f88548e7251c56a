#pragma once
// The choice of at most MAX_CHANNELS channels among a connect request's nodes. Nodes that
// failed lately are avoided, nodes seen lately are preferred when there are more candidates than
// room, and the connect counter turns the choice from one connect to the next.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/server_node.h"

namespace mirvel {

inline constexpr size_t MAX_CHANNELS = 12;
inline constexpr size_t MAX_SEEN_CHANNELS = 8;
inline constexpr size_t MAX_RETRIED_FAILED = 2;

// Copies of at most MAX_CHANNELS usable nodes (see is_usable_node), in the order of the core's
// outbounds and channel names; empty when none is usable. `counter` is the connect count before
// this connect. A node is in `seen` or `failed` when its whole remark or its channel name equals
// an entry; the order and repeats of the entries do not matter. Never fails.
std::vector<ServerNode> select_nodes(std::span<const ServerNode> nodes, uint64_t counter,
                                     std::span<const std::string> seen,
                                     std::span<const std::string> failed);

}  // namespace mirvel
