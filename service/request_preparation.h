#pragma once
// Turning a read request into a PreparedRequest. For a connect this is where the channels are
// chosen, their host names resolved and both core configurations written, all before the state
// lock is taken; nothing here touches the service state or the cores.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pipe_request.h"
#include "core/result.h"
#include "core/server_node.h"
#include "core/singbox_config.h"
#include "platform/network.h"
#include "platform/processes.h"
#include "service/prepared_request.h"

namespace mirvel::service {

// The display name of a connection of several nodes when the request names no country.
inline constexpr std::string_view AUTO_SELECT_NAME = "Автовыбор";

// One look-up of a host name: an IP address text, or nothing.
using HostResolver = std::function<std::optional<std::string>(const std::string& host, uint16_t port)>;

struct PrepareDeps {
  std::function<std::vector<std::string>()> seen_channels;
  std::function<std::vector<std::string>()> failed_channels;
  HostResolver resolve_host_ip;
  // Whether the connected client is the installed desktop program; only update requests ask.
  std::function<mirvel::Status()> check_update_sender;
  // The count of connects that passed validation (SharedServiceState::connects); each such
  // connect takes the next value. Outlives the preparation.
  std::atomic<uint64_t>& connects;
};

// What a line read as, prepared; a line that was no request keeps its ready reply.
PreparedRequest prepare_request(ReadRequest read, const PrepareDeps& deps);

// The channel name of each node, same order.
std::vector<std::string> channel_names(std::span<const ServerNode> nodes);

// The first IPv4 address in the resolver's order, else the first IPv6 address (RFC 5952, no
// brackets); nothing for an empty list.
std::optional<std::string> pick_host_address(const std::vector<platform::ResolvedAddress>& found);

// The network's answer for (host, port) by pick_host_address.
std::optional<std::string> resolve_host_ip(platform::Network& network, const std::string& host, uint16_t port);

// The nodes with each host name replaced by its resolved address; IP literals are never looked
// up and stay as written, an unresolved host stays too. Several host names are looked up at the
// same time; the result is the same as looking them up one by one.
std::vector<ServerNode> resolve_node_addresses(std::vector<ServerNode> nodes,
                                               const HostResolver& resolve);

// Each node's address, same order.
std::vector<std::string> node_addresses(std::span<const ServerNode> nodes);

// The sing-box document for the request's exceptions and the chosen nodes' addresses.
std::string tunnel_config_for_request(const BypassOptions& options,
                                      std::span<const std::string> addresses);

// Exactly 64 ASCII hexadecimal digits, either case; nothing trimmed.
bool is_sha256_text(std::string_view text);

// The update sender check: the client's executable and mirvel-desktop in the install folder,
// both made canonical by the system (which also gives each name the case it has on disk), must
// be the same path component by component.
mirvel::Status check_update_sender(platform::Processes& processes, const Result<std::filesystem::path>& client_exe,
                                   const Result<std::filesystem::path>& install_dir);

}  // namespace mirvel::service
