#pragma once
// Reading of node records from parsed JSON, in the object form (keys in any order, unknown
// keys skipped) and the array form (field values in declaration order).

#include "core/json_reader.h"
#include "core/result.h"
#include "core/server_node.h"

namespace mirvel {

// Reads one node. Fails with the reader's message alone (never a position): the first bad
// value wins, a repeated field fails before its value is looked at, and a missing field is
// reported after the last member, the first in declaration order.
Result<ServerNode> read_server_node(const json::Value& value);

}  // namespace mirvel
