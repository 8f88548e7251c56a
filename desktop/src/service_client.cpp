/*
 * Talks to the tunnel service over a pipe, one JSON request and one JSON reply at a time, and
 * turns each outcome into a TunnelStatus. The request functions build the text, pipe_request sends
 * it and sorts the failures, and read_status checks the reply strictly. Status, connect and
 * disconnect go through request_with_retry, while an update is sent once. The transport is passed
 * in as two functions, exchange and sleep, so nothing here but system_pipe_transport touches the
 * real pipe or clock. respond_status writes a status back out as JSON.
 */
#include "desktop/service_client.h"

#include <thread>

#include "core/json_reader.h"
#include "core/server_node_json.h"
#include "core/subscription.h"
#include "core/unicode_text.h"
#include "platform/paths.h"
#include "platform/pipe_client.h"

namespace mirvel::desktop {

namespace {

tunnel::Error bad_response() { return {"bad_response", "служба ответила неразборчиво"}; }

// Compact, and never throwing: an invalid UTF-8 text goes out with U+FFFD in its place.
template <typename Json>
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_service_down(const TunnelStatus& s) { return std::holds_alternative<tunnel::ServiceDown>(s); }

// Only ServiceDown earns the second try, after one pause. An Error, bad_response included, means
// that something did answer, so it is returned at once, and the second result stands whatever it
// is.
TunnelStatus request_with_retry(const std::string& request, const PipeTransport& transport) {
  TunnelStatus first = pipe_request(request, transport);
  if (!is_service_down(first)) return first;
  transport.sleep(PIPE_RETRY_DELAY_MS);
  return pipe_request(request, transport);
}

// The members of the reply object that a state names; each may occur at most once.
struct NamedMembers {
  // The three vectors run in parallel: values[i] and counts[i] belong to keys[i], and a null value
  // means the key was not there.
  std::vector<std::string_view> keys;
  std::vector<const json::Value*> values;
  std::vector<int> counts;

  explicit NamedMembers(std::initializer_list<std::string_view> names)
      : keys(names), values(names.size(), nullptr), counts(names.size(), 0) {}

  // False when a named key is repeated.
  bool collect(const json::Value& object) {
    // Members that were not asked for are passed over, even when repeated. The stored pointers
    // lead into the parsed document, which must live as long as they are used.
    for (const json::Member& m : object.members()) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (m.key == keys[i]) {
          if (++counts[i] > 1) return false;
          values[i] = &m.value;
        }
      }
    }
    return true;
  }
};

std::optional<std::string> text_of(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

PipeTransport system_pipe_transport(std::chrono::milliseconds timeout) {
  return PipeTransport{
      [timeout](std::string_view request) {
        return platform::pipe_exchange(platform::service_pipe_path(), request, timeout);
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

// The state is read first and decides which other members are looked at, so a stray or repeated
// "node" does no harm in a "connecting" reply. An unknown state, a missing member or one of the
// wrong kind gives nullopt, which pipe_request reports as bad_response.
std::optional<TunnelStatus> read_status(std::string_view line) {
  json::ParseResult<json::Document> doc = json::parse(line);
  if (!doc) return std::nullopt;
  const json::Value& root = doc.value().root();
  if (!root.is_object()) return std::nullopt;

  NamedMembers state({"state"});
  if (!state.collect(root)) return std::nullopt;
  std::optional<std::string> name = text_of(state.values[0]);
  if (!name) return std::nullopt;

  if (*name == "disconnected") return tunnel::Disconnected{};
  if (*name == "connecting") return tunnel::Connecting{};
  if (*name == "service-down") return tunnel::ServiceDown{};
  if (*name == "connected") {
    NamedMembers m({"node", "proxy_port"});
    if (!m.collect(root)) return std::nullopt;
    std::optional<std::string> node = text_of(m.values[0]);
    if (!node) return std::nullopt;
    tunnel::Connected c{std::move(*node), std::nullopt};
    // A missing port and a null one both leave proxy_port empty. 65535 is taken; 65536, a negative
    // number or a string refuses the whole reply, so the cast below cannot cut anything off.
    if (const json::Value* port = m.values[1]; port && !port->is_null()) {
      if (port->kind() != json::Kind::UInt || port->as_uint() > 65535) return std::nullopt;
      c.proxy_port = static_cast<uint16_t>(port->as_uint());
    }
    return c;
  }
  if (*name == "error") {
    NamedMembers m({"code", "message"});
    if (!m.collect(root)) return std::nullopt;
    std::optional<std::string> code = text_of(m.values[0]);
    std::optional<std::string> message = text_of(m.values[1]);
    if (!code || !message) return std::nullopt;
    return tunnel::Error{std::move(*code), std::move(*message)};
  }
  if (*name == "updating") {
    NamedMembers m({"version", "tunnel_drops"});
    if (!m.collect(root)) return std::nullopt;
    std::optional<std::string> version = text_of(m.values[0]);
    const json::Value* drops = m.values[1];
    if (!version || !drops || !drops->is_bool()) return std::nullopt;
    return tunnel::Updating{std::move(*version), drops->as_bool()};
  }
  return std::nullopt;
}

// Two kinds of failure are kept apart, because request_with_retry acts on the difference: a failed
// exchange or a reply that is not UTF-8 counts as ServiceDown and may be tried again, while valid
// text that read_status does not understand becomes bad_response and is final. Blanks around the
// reply are trimmed before it is parsed.
TunnelStatus pipe_request(std::string_view request, const PipeTransport& transport) {
  Result<std::string> reply = transport.exchange(request);
  if (!reply || !is_valid_utf8(*reply)) return tunnel::ServiceDown{};
  std::optional<TunnelStatus> status = read_status(trim_unicode(*reply));
  if (!status) return bad_response();
  return std::move(*status);
}

nlohmann::json nodes_to_json(const std::vector<ServerNode>& nodes) {
  nlohmann::json out = nlohmann::json::array();
  for (const ServerNode& n : nodes) out.push_back(server_node_json(n));
  return out;
}

TunnelStatus request_status(const PipeTransport& transport) {
  return request_with_retry(dump(nlohmann::json{{"cmd", "status"}}), transport);
}

TunnelStatus request_disconnect(const PipeTransport& transport) {
  return request_with_retry(dump(nlohmann::json{{"cmd", "disconnect"}}), transport);
}

TunnelStatus request_connect(std::string_view subscription, const std::string& country, bool proxy_only,
                             const std::vector<std::string>& bypass_apps, const std::vector<std::string>& sites,
                             bool only_listed, const PipeTransport& transport) {
  std::vector<ServerNode> nodes = decode_subscription(subscription);
  // A subscription that yields no nodes is answered here, without a word to the service.
  if (nodes.empty()) return tunnel::Error{"empty_subscription", "в подписке нет ни одного канала"};
  nlohmann::json request = {{"cmd", "connect"},       {"nodes", nodes_to_json(nodes)},
                            {"country", country},     {"proxy_only", proxy_only},
                            {"bypass_apps", bypass_apps}, {"sites", sites},
                            {"only_listed", only_listed}};
  return request_with_retry(dump(request), transport);
}

TunnelStatus request_update(const std::string& version, const std::string& app_path, const std::string& app_sha256,
                            const std::string& service_path, const std::string& service_sha256,
                            const PipeTransport& transport) {
  nlohmann::json request = {{"cmd", "update"},
                            {"version", version},
                            {"app_path", app_path},
                            {"app_sha256", app_sha256},
                            {"service_path", service_path},
                            {"service_sha256", service_sha256}};
  // No retry, unlike the other requests: a ServiceDown goes straight back to the caller, and the
  // update command is never sent twice by one call.
  return pipe_request(dump(request), transport);
}

// The ordered JSON type keeps members in the order they are set, so the state comes first. The
// names are those read_status takes.
std::string respond_status(const TunnelStatus& status) {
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
          // An unknown port is written as null and not left out, so the member is there in every
          // connected answer.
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
          // ServiceDown lands here as the remaining case; a new kind of status needs a branch of
          // its own above, or it would go out as service-down.
          j["state"] = "service-down";
        }
      },
      status);
  return dump(j);
}

}  // namespace mirvel::desktop
