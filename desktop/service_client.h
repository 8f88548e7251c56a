#pragma once
// The desktop program's side of the service's pipe: the bodies of vpn_status, vpn_disconnect,
// vpn_connect and install_update. Each request opens its own connection, writes one JSON line,
// reads one reply line and closes; nothing is kept between requests. None of them fails: every
// trouble with the service is itself a status. They block the calling thread for the whole
// exchange (and the pauses of its retries). Safe from several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pipe_status.h"
#include "platform/env.h"
#include "core/result.h"
#include "core/server_node.h"
#include "desktop/service_identity.h"

namespace mirvel::desktop {

inline constexpr std::chrono::milliseconds PIPE_RETRY_DELAY_MS{150};
// How long a request waits, in pauses of PIPE_RETRY_DELAY_MS, while every instance of the pipe
// serves another client: past the service's bound on a short line, so that one slow client
// (which it gives up after a second) holds nobody else up.
inline constexpr std::chrono::milliseconds PIPE_BUSY_WAIT{1500};
// The most one exchange may take. A connect resolves host names and starts the cores before the
// service answers, so this is generous; a service that takes the request and never answers
// ends as "bad_response", one that never takes it as "service-down".
inline constexpr std::chrono::milliseconds PIPE_EXCHANGE_TIMEOUT{30'000};

// The tunnel's state as the service reports it, plus ServiceDown, which this side makes when the
// pipe cannot be used (pipe_status.h).
namespace tunnel {
using pipe::Connected;
using pipe::Connecting;
using pipe::Disconnected;
using Error = pipe::StatusError;
using pipe::ServiceDown;
using pipe::Updating;
}  // namespace tunnel

using TunnelStatus = pipe::ClientStatus;

// How a request reaches the service; tests put fakes in its place.
struct PipeTransport {
  // One exchange: the request line without its line end in, the reply's bytes up to and
  // including the first line feed out (what came so far when the reply did not come in time).
  // Fails when the service cannot be reached (ErrorKind::busy while every instance of its pipe
  // serves another client) or the write or the read fails.
  std::function<Result<std::string>(std::string_view request)> exchange;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The service's socket as env's paths name it, each exchange bounded by `timeout` and made only
// with a server that `trust` believes to be the service (asking env's service manager which
// process that is), and a sleep on env's clock.
PipeTransport system_pipe_transport(platform::Env& env, std::chrono::milliseconds timeout = PIPE_EXCHANGE_TIMEOUT,
                                    ServiceTrust trust = build_service_trust());

// One exchange, no retry.
TunnelStatus pipe_request(std::string_view request, const PipeTransport& transport);

TunnelStatus request_status(const PipeTransport& transport);
// The process the service names as its proxy core on `port` (a status asked with "proxy_pid");
// none unless it answers "connected" in proxy-only mode on that port and names one.
std::optional<std::uint32_t> request_proxy_core_pid(std::uint16_t port, const PipeTransport& transport);
TunnelStatus request_disconnect(const PipeTransport& transport);
// The connect request's line, without its line feed: the first of `nodes`, in their order, as
// many as fit within the service's MAX_REQUEST_BYTES beside the other fields; nullopt when not
// even the first one fits.
struct ConnectLine {
  std::string text;
  size_t nodes = 0;  // how many of the nodes it carries
};
std::optional<ConnectLine> connect_line(std::vector<ServerNode> nodes, const std::string& country, bool proxy_only,
                                        const std::vector<std::string>& bypass_apps,
                                        const std::vector<std::string>& sites, bool only_listed);
// Decodes the subscription and sends the nodes connect_line keeps; "empty_subscription" when no
// line yields a node, "request_too_large" when not one of them fits, neither sent. Before sending,
// `log` gets one line saying how many nodes go out (and of how many, when some did not fit).
TunnelStatus request_connect(std::string_view subscription, const std::string& country, bool proxy_only,
                             const std::vector<std::string>& bypass_apps, const std::vector<std::string>& sites,
                             bool only_listed, const PipeTransport& transport,
                             const std::function<void(const std::string&)>& log = {});
// Never retried.
TunnelStatus request_update(const std::string& version, const std::string& app_path, const std::string& app_sha256,
                            const std::string& service_path, const std::string& service_sha256,
                            const PipeTransport& transport);

// The nodes as the service reads them: every field present, keys in ascending order.
nlohmann::json nodes_to_json(const std::vector<ServerNode>& nodes);

// The compact JSON answer to the page: "state" first, then the state's fields in order;
// "proxy_port" is null when the service named none.
std::string respond_status(const TunnelStatus& status);

}  // namespace mirvel::desktop
