#pragma once
// The service's end of the pipe: a few threads, one for each instance of the pipe, that serve a
// connection each until they are asked to stop. Each connection carries one request line and
// gets one reply line. Lines are read and replies written side by side, so a slow client holds
// only its own instance; the requests themselves are prepared and carried out one at a time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/pipes.h"
#include "service/channel_store.h"
#include "service/request_dispatch.h"
#include "service/request_preparation.h"
#include "service/service_state.h"
#include "service/update_handoff.h"

namespace mirvel::service {

// Full access for the service's own user, read and write for signed-in people, nobody else.
inline constexpr std::string_view PIPE_SECURITY = "D:(A;;GA;;;SY)(A;;GRGW;;;IU)";
// The same, with the system's account named as the pipe's owner: that is how the desktop
// program tells the service's pipe from one a program of the person's took first, since no
// ordinary account may name that owner. Only a service running as the system's account can
// (the system refuses it to others), so a console run as the person leaves it out.
inline constexpr std::string_view SYSTEM_PIPE_SECURITY = "O:SYD:(A;;GA;;;SY)(A;;GRGW;;;IU)";
std::string_view pipe_security(bool runs_as_system_account);
// A client that has not sent its whole line by then is given up, so that one slow client cannot
// hold its instance for long; the reply gets as long again.
inline constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{10000};
// The desktop program writes its line as soon as it is connected, and a status line is a few
// bytes: a line still shorter than REQUEST_SHORT_LINE_BYTES this long after the connect is
// given up, however its bytes trickle (a long connect line keeps its time while they come).
inline constexpr std::chrono::milliseconds REQUEST_SHORT_LINE_TIME_LIMIT{1000};
inline constexpr size_t REQUEST_SHORT_LINE_BYTES = 64 * 1024;
// Clients served side by side: a program that holds one instance again and again, or a few,
// leaves the others to the person's requests.
inline constexpr size_t PIPE_INSTANCES = 4;
inline constexpr std::chrono::seconds PIPE_RETRY_DELAY{5};

struct PipeServerDeps {
  platform::Pipes* pipes = nullptr;  // makes the server; outlives the loop
  platform::Clock* clock = nullptr;  // the pause between two tries to make it; outlives the loop
  platform::PipeServerOptions pipe;
  std::function<std::vector<std::string>()> seen_channels;
  std::function<std::vector<std::string>()> failed_channels;
  HostResolver resolve_host_ip;
  std::function<Result<std::filesystem::path>()> install_dir;
  platform::Processes* processes = nullptr;  // canonical paths for the update sender check; outlives the loop
  CoreControl cores;
  UpdateHandoff update;
  // Taken from the preparation of a request to the end of its dispatch, so requests read side by
  // side are carried out one at a time: a connect's preparation writes the cores' configurations,
  // which its own dispatch must find as it wrote them. Shared by the copies of the deps.
  std::shared_ptr<std::mutex> request_turn = std::make_shared<std::mutex>();
};

// The service's own on env: its pipe facility and clock, the pipe's path, `channels` (the
// service's one store, service_channel_store), the system resolver, the install folder, the real
// cores and the self-update.
PipeServerDeps service_pipe_server_deps(platform::Env& env, std::shared_ptr<ChannelStore> channels,
                                        std::shared_ptr<CoreExits> exits = nullptr);

// The pipe with its instances. Errors as Pipes::create_server gives them.
Result<std::unique_ptr<platform::PipeServer>> create_pipe(const PipeServerDeps& deps);

// One round of one instance: waits for a client, then reads its request, prepares it (counting
// a connect in `shared`) and carries it out, both in the request turn, replies and disconnects.
// Failures are logged on standard error; none is returned. Once `stop` is requested (and the
// server interrupted), a wait that ends for it is not logged. Several threads may run rounds on
// one server at once, as many as it has instances.
void serve_connection(platform::PipeServer& server, SharedServiceState& shared,
                      const PipeServerDeps& deps, std::stop_token stop = {});

// Serves connections of `server` until `stop` is requested, on this thread and on one more
// thread for each further instance; a stop ends the wait for a client or for its line at once.
// Those threads are this call's: it ends them and joins them before it returns, however it
// returns, and the server is interrupted for good then.
void serve_pipe(platform::PipeServer& server, SharedServiceState& shared, const PipeServerDeps& deps,
                std::stop_token stop);

// Creates the pipe (again every 5 s until that succeeds), then serves it (serve_pipe) until
// `stop` is requested.
void pipe_server_loop(ServiceStateRef shared, const PipeServerDeps& deps, std::stop_token stop);

}  // namespace mirvel::service
