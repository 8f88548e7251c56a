#pragma once
// One request of the desktop program to the service: a JSON object tagged by "cmd" (or the same
// as an array: the command name, then the fields in declared order), sent as one line.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/server_node.h"

namespace mirvel::pipe {

inline constexpr size_t MAX_REQUEST_BYTES = 262144;  // line feed included

struct StatusRequest {
  // Also name the process of the proxy core that holds the proxy port ("proxy_pid" in a
  // proxy-only "connected"). Asked only by the owner check of the system proxy, so the page's
  // polls and older services see the request they always did; an older service ignores the key.
  bool proxy_pid = false;
  bool operator==(const StatusRequest&) const = default;
};

struct DisconnectRequest {
  bool operator==(const DisconnectRequest&) const = default;
};

// Fields in declared order (the array form's order). All but `nodes` may be left out.
struct ConnectRequest {
  std::vector<ServerNode> nodes;  // in the client's order of preference
  std::string country;
  bool proxy_only = false;
  std::vector<std::string> bypass_apps;
  std::vector<std::string> sites;
  bool only_listed = false;
  bool operator==(const ConnectRequest&) const = default;
};

// Fields in declared order; all required.
struct UpdateRequest {
  std::string version;
  std::string app_path;
  std::string app_sha256;
  std::string service_path;
  std::string service_sha256;
  bool operator==(const UpdateRequest&) const = default;
};

using Request = std::variant<StatusRequest, ConnectRequest, DisconnectRequest, UpdateRequest>;

// The request line as the desktop program writes it, without its line feed: one compact JSON
// object with its keys, and those of the nested node objects, in ascending byte order, every
// field present. A text that is not UTF-8 goes out with U+FFFD in place of each bad sequence.
// deserialize_request reads it back to the same request.
std::string serialize_request(const Request& request);

// Reads the trimmed request line. The error's one message is the "bad_request" reply's text:
// faults of the JSON text and of "cmd" carry " at line L column C", faults of the fields do not,
// and characters after the value are reported only when everything before them reads.
Result<Request> deserialize_request(std::string_view text);

}  // namespace mirvel::pipe
