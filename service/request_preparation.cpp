/*
 * Validates a read request and turns it into the value that dispatch carries out, or into an error
 * reply. A connect goes through a fixed sequence: check the nodes, take a rotation number, select
 * channels, resolve their hosts, then build the configurations from the resolved addresses. An
 * update is checked for the form of its hashes and for its sender, while status and disconnect
 * pass straight through. Outside facts arrive through PrepareDeps callbacks, and the connect
 * counter is the one piece of shared state changed here.
 */
#include "service/request_preparation.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/channel_name.h"
#include "core/channel_selection.h"
#include "core/ip_address_text.h"
#include "core/pipe_error_codes.h"
#include "core/unicode_text.h"
#include "core/xray_config.h"
#include "platform/paths.h"
#include "service/core_programs.h"

namespace mirvel::service {

namespace {

const std::string kSenderRefused = "запрос на обновление пришёл не от установленного приложения Mirvel";

bool is_ip_literal(std::string_view address) {
  return parse_ipv4_literal(address) || parse_ipv6_literal(address);
}

PreparedRequest reply(std::string_view code, std::string_view message) {
  return PreparedReply{pipe::status_error(code, message)};
}

PreparedRequest prepare_connect(pipe::ConnectRequest req, const PrepareDeps& deps) {
  if (req.nodes.empty()) return reply(pipe::NO_NODES, pipe::NO_NODES_MESSAGE);
  // One bad node refuses the whole request, even if the others are good. An address of nothing but
  // whitespace counts as empty.
  for (const ServerNode& node : req.nodes) {
    if (node.port == 0 || trim_unicode(node.address).empty()) {
      return reply(pipe::BAD_NODE, pipe::bad_node_message(node.remark));
    }
  }

  ConnectPlan plan;
  // A single node shows its own channel name, even when a country is given; the country or the
  // automatic name is used only for several.
  if (req.nodes.size() == 1) {
    plan.display_name = std::string(channel_name(req.nodes.front().remark));
  } else {
    plan.display_name = req.country.empty() ? std::string(AUTO_SELECT_NAME) : req.country;
  }

  // fetch_add returns the value before the increment, so a count of 7 gives this connect 7 and the
  // next one 8. The checks above come first, so a request refused by them uses up no number; one
  // refused below for having no usable nodes has used its own.
  const uint64_t rotation = deps.connects.fetch_add(1);
  std::vector<std::string> seen = deps.seen_channels();
  std::vector<std::string> failed = deps.failed_channels();
  std::vector<ServerNode> chosen = select_nodes(req.nodes, rotation, seen, failed);
  // connected_status looks names up by the index of the channel in use, so they must keep the
  // order of the nodes given to the xray configuration. Resolving changes addresses only, neither
  // order nor count.
  plan.channel_names = channel_names(chosen);
  chosen = resolve_node_addresses(std::move(chosen), deps.resolve_host_ip);

  LocalProxy inbound = req.proxy_only ? LocalProxy{PROXY_SOCKS_PORT, true}
                                      : LocalProxy{TUNNEL_SOCKS_PORT, false};
  std::optional<std::string> xray = build_xray_config(chosen, inbound);
  if (!xray) return reply(pipe::NO_USABLE_NODES, pipe::NO_USABLE_NODES_MESSAGE);
  plan.xray_config = std::move(*xray);

  // Proxy-only mode builds no sing-box configuration. The addresses passed are those after
  // resolution, the same ones xray was given, so this must follow the look-ups.
  if (!req.proxy_only) {
    BypassOptions bypass{std::move(req.bypass_apps), std::move(req.sites), req.only_listed};
    plan.singbox_config = tunnel_config_for_request(bypass, node_addresses(chosen));
  }
  plan.proxy_only = req.proxy_only;
  // Set in both modes; connected_status reads it only for proxy_only, where it reports port + 1 as
  // the HTTP proxy port.
  plan.port = PROXY_SOCKS_PORT;
  return PreparedConnect{std::move(plan)};
}

PreparedRequest prepare_update_request(pipe::UpdateRequest req, const PrepareDeps& deps) {
  // Checks only the form of the hashes, before the costlier look-up of the sender's paths.
  if (!is_sha256_text(req.app_sha256) || !is_sha256_text(req.service_sha256)) {
    return reply(pipe::BAD_SHA256, pipe::BAD_SHA256_MESSAGE);
  }
  mirvel::Status sender = deps.check_update_sender();
  if (!sender.ok()) return reply(pipe::UPDATE_FAILED, sender.error().joined());
  return PreparedUpdate{std::move(req)};
}

}  // namespace

PreparedRequest prepare_request(ReadRequest read, const PrepareDeps& deps) {
  if (auto* reply = std::get_if<PreparedReply>(&read)) return std::move(*reply);
  pipe::Request& request = std::get<pipe::Request>(read);
  if (auto* s = std::get_if<pipe::StatusRequest>(&request)) return PreparedStatus{s->proxy_pid};
  if (std::holds_alternative<pipe::DisconnectRequest>(request)) return PreparedDisconnect{};
  if (auto* c = std::get_if<pipe::ConnectRequest>(&request)) return prepare_connect(std::move(*c), deps);
  // Whatever is left must be an update: std::get throws for any other alternative, so a new kind
  // of request needs its own branch above.
  return prepare_update_request(std::move(std::get<pipe::UpdateRequest>(request)), deps);
}

std::vector<std::string> channel_names(std::span<const ServerNode> nodes) {
  std::vector<std::string> names;
  names.reserve(nodes.size());
  for (const ServerNode& n : nodes) names.emplace_back(channel_name(n.remark));
  return names;
}

std::optional<std::string> pick_host_address(const std::vector<platform::ResolvedAddress>& found) {
  for (const auto& a : found) {
    if (!a.ipv6) return ipv4_text(Ipv4Bytes{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  }
  // Reached only when no entry is IPv4, so the first pass through the loop returns the first IPv6
  // address; an empty list falls through to nullopt.
  for (const auto& a : found) {
    Ipv6Bytes b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return ipv6_text(b);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_host_ip(platform::Network& network, const std::string& host, uint16_t port) {
  return pick_host_address(network.resolve(host, port));
}

std::vector<ServerNode> resolve_node_addresses(std::vector<ServerNode> nodes,
                                               const HostResolver& resolve) {
  // Holds indexes, not nodes: for a literal followed by two host names it is {1, 2}.
  std::vector<size_t> hosts;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!is_ip_literal(nodes[i].address)) hosts.push_back(i);
  }
  // Sized in full before any thread starts and never resized, so the slots stay in place while
  // threads write to them.
  std::vector<std::optional<std::string>> found(nodes.size());
  auto look_up = [&](size_t i) { found[i] = resolve(nodes[i].address, nodes[i].port); };

  // Each look-up writes only its own slot, so running them side by side gives what running them
  // in turn would.
  std::vector<std::thread> threads;
  // A single host name is looked up on the calling thread. With several, `resolve` is called from
  // many threads at once and must allow that.
  if (hosts.size() > 1) {
    for (size_t i : hosts) {
      try {
        threads.emplace_back(look_up, i);
      } catch (const std::exception&) {
        look_up(i);  // no thread to be had: this one in turn
      }
    }
    // The threads read `nodes` and write `found` by reference, so the addresses may be replaced
    // only after every join.
    for (auto& t : threads) t.join();
  } else {
    for (size_t i : hosts) look_up(i);
  }
  for (size_t i : hosts) {
    if (found[i]) nodes[i].address = std::move(*found[i]);
  }
  return nodes;
}

std::vector<std::string> node_addresses(std::span<const ServerNode> nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const ServerNode& n : nodes) out.push_back(n.address);
  return out;
}

std::string tunnel_config_for_request(const BypassOptions& options,
                                      std::span<const std::string> addresses) {
  return build_singbox_config(TUNNEL_SOCKS_PORT, options, addresses);
}

bool is_sha256_text(std::string_view text) {
  // Explicit ranges do not depend on the locale, and a non-ASCII byte, negative where char is
  // signed, simply fails them.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

mirvel::Status check_update_sender(platform::Processes& processes, const Result<std::filesystem::path>& client_exe,
                                   const Result<std::filesystem::path>& install_dir) {
  // A path that cannot be determined refuses the update, just as a mismatch does.
  if (!client_exe.ok()) return Error(client_exe.error()).context(kSenderRefused);
  if (!install_dir.ok()) return Error(install_dir.error()).context(kSenderRefused);
  auto client = processes.canonical_path(*client_exe);
  if (!client) return Error(kSenderRefused);
  auto desktop = processes.canonical_path(*install_dir / platform::exe_file_name("mirvel-desktop"));
  if (!desktop) return Error(kSenderRefused);
  // The four-iterator form also compares lengths, so a path that is merely the beginning of the
  // other does not match.
  if (!std::equal(client->begin(), client->end(), desktop->begin(), desktop->end())) {
    return Error(kSenderRefused);
  }
  return ok_status();
}

}  // namespace mirvel::service
