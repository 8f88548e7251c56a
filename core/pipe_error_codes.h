#pragma once
// The error codes a service reply carries, with their messages for people.

#include <string>
#include <string_view>

namespace mirvel::pipe {

// The message is the request reader's own description of the fault.
inline constexpr std::string_view BAD_REQUEST = "bad_request";

inline constexpr std::string_view NO_NODES = "no_nodes";
inline constexpr std::string_view NO_NODES_MESSAGE = "список узлов пуст";

// The message names the node: bad_node_message().
inline constexpr std::string_view BAD_NODE = "bad_node";

inline constexpr std::string_view NO_USABLE_NODES = "no_usable_nodes";
inline constexpr std::string_view NO_USABLE_NODES_MESSAGE = "ни один узел не пригоден для подключения";

inline constexpr std::string_view BAD_SHA256 = "bad_sha256";
inline constexpr std::string_view BAD_SHA256_MESSAGE = "сумма не похожа на sha256";

// The message is the failure's context messages joined by ": ".
inline constexpr std::string_view CORE_START_FAILED = "core_start_failed";

inline constexpr std::string_view ALREADY_CURRENT = "already_current";
inline constexpr std::string_view ALREADY_CURRENT_MESSAGE = "эта версия уже установлена";

// The message is the failure text of the update's preparation or of the sender check.
inline constexpr std::string_view UPDATE_FAILED = "update_failed";

// "негодный узел: <remark>"
std::string bad_node_message(std::string_view remark);

}  // namespace mirvel::pipe
