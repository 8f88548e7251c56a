/*
 * Turns each request into one JSON line, sends it through a PipeTransport and folds whatever
 * happens into a TunnelStatus. Replies pass through status_of, and request_with_retry repeats a
 * request only while that yields ServiceDown. Status, disconnect and connect requests go through
 * this loop, while an update goes through pipe_request and is sent once. A connect is first cut by
 * connect_line to the nodes that fit the size limit. respond_status writes a status as JSON for
 * the page.
 */
#include "desktop/service_client.h"

#include <thread>

#include "core/pipe_request.h"
#include "core/server_node_json.h"
#include "core/subscription.h"
#include "core/unicode_text.h"
#include "platform/pipes.h"

namespace mirvel::desktop {

namespace {

tunnel::Error bad_response() { return {"bad_response", "служба ответила неразборчиво"}; }

// Not even one server fits beside the lists of programs and sites.
tunnel::Error request_too_large() {
  return {"request_too_large", "запрос не помещается в канал связи со службой - сократите списки программ и сайтов"};
}

// Compact, and never throwing: an invalid UTF-8 text goes out with U+FFFD in its place.
template <typename Json>
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_service_down(const TunnelStatus& s) { return std::holds_alternative<tunnel::ServiceDown>(s); }

// The status an exchange's outcome stands for.
TunnelStatus status_of(const Result<std::string>& reply) {
  // A reply that is not valid UTF-8 counts as ServiceDown like a failed exchange, so
  // request_with_retry may try it again. Valid text that is no status becomes bad_response below
  // and is returned at once.
  if (!reply || !is_valid_utf8(*reply)) return tunnel::ServiceDown{};
  std::optional<TunnelStatus> status = pipe::deserialize_status(trim_unicode(*reply));
  if (!status) return bad_response();
  return std::move(*status);
}

// While every instance of the pipe serves another client, an instance is waited for, up to
// PIPE_BUSY_WAIT in pauses of PIPE_RETRY_DELAY_MS; any other failure is tried once more after
// one pause.
TunnelStatus request_with_retry(const std::string& request, const PipeTransport& transport) {
  std::chrono::milliseconds waited{0};
  for (int attempt = 0;; ++attempt) {
    Result<std::string> reply = transport.exchange(request);
    TunnelStatus status = status_of(reply);
    if (!is_service_down(status)) return status;
    // ServiceDown can also come from a reply that arrived but was not valid UTF-8. Such a reply
    // holds no error, so !reply has to be tested before error() is read.
    const bool busy = !reply && reply.error().kind() == ErrorKind::busy;
    // A pipe that stays busy gets ten pauses: at waited = 1350 the sum is 1500, still allowed, and
    // at 1500 the loop ends after the eleventh exchange. attempt counts busy rounds too, so
    // another kind of failure after a busy round is returned without a further try.
    const bool again = busy ? waited + PIPE_RETRY_DELAY_MS <= PIPE_BUSY_WAIT : attempt == 0;
    if (!again) return status;
    transport.sleep(PIPE_RETRY_DELAY_MS);
    waited += PIPE_RETRY_DELAY_MS;
  }
}

}  // namespace

// Both functions keep a reference into env, so env must outlive the transport and every copy of
// it. The pipe's path, the timeout and the trust rule are fixed at this call.
PipeTransport system_pipe_transport(platform::Env& env, std::chrono::milliseconds timeout, ServiceTrust trust) {
  return PipeTransport{
      [&env, pipe = env.paths().service_pipe_path(), timeout, trust](std::string_view request) {
        // Asked anew for each exchange: the service's process changes with each start.
        return env.pipes().exchange(pipe, request, timeout, [&env, trust](const platform::PipeServerFacts& facts) {
          return check_service_pipe_server(facts, running_service_pid(env.service_manager()), trust);
        });
      },
      [&clock = env.clock()](std::chrono::milliseconds d) { clock.sleep_for(d); },
  };
}

TunnelStatus pipe_request(std::string_view request, const PipeTransport& transport) {
  return status_of(transport.exchange(request));
}

nlohmann::json nodes_to_json(const std::vector<ServerNode>& nodes) {
  nlohmann::json out = nlohmann::json::array();
  for (const ServerNode& n : nodes) out.push_back(server_node_json(n));
  return out;
}

TunnelStatus request_status(const PipeTransport& transport) {
  return request_with_retry(pipe::serialize_request(pipe::StatusRequest{}), transport);
}

std::optional<std::uint32_t> request_proxy_core_pid(std::uint16_t port, const PipeTransport& transport) {
  TunnelStatus status = request_with_retry(pipe::serialize_request(pipe::StatusRequest{true}), transport);
  const auto* connected = std::get_if<tunnel::Connected>(&status);
  // proxy_port is optional, and an absent one compares unequal to any port, so a tunnel without a
  // proxy port ends here too.
  if (!connected || connected->proxy_port != port) return std::nullopt;
  return connected->proxy_pid;
}

TunnelStatus request_disconnect(const PipeTransport& transport) {
  return request_with_retry(pipe::serialize_request(pipe::DisconnectRequest{}), transport);
}

std::optional<ConnectLine> connect_line(std::vector<ServerNode> nodes, const std::string& country, bool proxy_only,
                                        const std::vector<std::string>& bypass_apps,
                                        const std::vector<std::string>& sites, bool only_listed) {
  pipe::ConnectRequest request{{}, country, proxy_only, bypass_apps, sites, only_listed};
  // The line's size with k nodes is that of the line without any, plus each node's own text and a
  // comma between two, so the longest prefix that fits is found in one pass.
  size_t size = pipe::serialize_request(request).size() + 1;  // the line feed
  size_t fitting = 0;
  for (const ServerNode& node : nodes) {
    // The first node adds only its own text, each later one a comma as well: from a size of 200,
    // two nodes of 50 bytes give 250 and then 301.
    size_t grown = size + dump(nlohmann::json(node)).size() + (fitting > 0 ? 1 : 0);
    // Stopping at the first node that does not fit keeps the order: a shorter node further on is
    // not pulled forward into the gap.
    if (grown > pipe::MAX_REQUEST_BYTES) break;
    size = grown;
    ++fitting;
  }
  if (fitting == 0) return std::nullopt;
  nodes.resize(fitting);
  request.nodes = std::move(nodes);
  std::string line = pipe::serialize_request(request);
  // The size above is a sum of pieces written separately. Measuring the finished line, again with
  // its line feed, is what holds the limit.
  if (line.size() + 1 > pipe::MAX_REQUEST_BYTES) return std::nullopt;
  return ConnectLine{std::move(line), fitting};
}

TunnelStatus request_connect(std::string_view subscription, const std::string& country, bool proxy_only,
                             const std::vector<std::string>& bypass_apps, const std::vector<std::string>& sites,
                             bool only_listed, const PipeTransport& transport,
                             const std::function<void(const std::string&)>& log) {
  std::vector<ServerNode> nodes = decode_subscription(subscription);
  if (nodes.empty()) return tunnel::Error{"empty_subscription", "в подписке нет ни одного канала"};
  const size_t decoded = nodes.size();
  std::optional<ConnectLine> line =
      connect_line(std::move(nodes), country, proxy_only, bypass_apps, sites, only_listed);
  if (!line) return request_too_large();
  if (log) {
    std::string text = "служба: отдаю " + std::to_string(line->nodes) + " каналов";
    if (line->nodes < decoded) text += " из " + std::to_string(decoded) + " - остальные не поместились в запрос";
    log(text);
  }
  return request_with_retry(line->text, transport);
}

TunnelStatus request_update(const std::string& version, const std::string& app_path, const std::string& app_sha256,
                            const std::string& service_path, const std::string& service_sha256,
                            const PipeTransport& transport) {
  return pipe_request(
      pipe::serialize_request(pipe::UpdateRequest{version, app_path, app_sha256, service_path, service_sha256}),
      transport);
}

std::string respond_status(const TunnelStatus& status) {
  // ordered_json keeps the keys in the order they are assigned; plain nlohmann::json would sort
  // them, and "state" would not come first.
  nlohmann::ordered_json j;
  std::visit(
      [&j](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, tunnel::Disconnected>) {
          j["state"] = "disconnected";
        } else if constexpr (std::is_same_v<T, tunnel::Connecting>) {
          j["state"] = "connecting";
        } else if constexpr (std::is_same_v<T, tunnel::Connected>) {
          j["state"] = "connected";
          j["node"] = s.node;
          j["proxy_port"] = s.proxy_port ? nlohmann::ordered_json(*s.proxy_port) : nlohmann::ordered_json(nullptr);
        } else if constexpr (std::is_same_v<T, tunnel::Error>) {
          j["state"] = "error";
          j["code"] = s.code;
          j["message"] = s.message;
        } else if constexpr (std::is_same_v<T, tunnel::Updating>) {
          j["state"] = "updating";
          j["version"] = s.version;
          j["tunnel_drops"] = s.tunnel_drops;
        } else {
          // This branch takes every alternative not named above, so a state newly added to the
          // variant would be reported as service-down until it gets a branch of its own.
          j["state"] = "service-down";
        }
      },
      status);
  return dump(j);
}

}  // namespace mirvel::desktop
