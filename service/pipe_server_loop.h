#pragma once
// The service's end of the pipe: one thread that serves one connection at a time until it is
// asked to stop. Each connection carries one request line and gets one reply line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
// A client that has not sent its whole line by then is given up, so that one silent client
// cannot hold the only instance; the reply gets as long again.
inline constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{10000};
// The desktop program writes its line as soon as it is connected: a client silent for this long
// is given up, so a program looping silent connections keeps the person's requests out for no
// more than this at a time.
inline constexpr std::chrono::milliseconds REQUEST_FIRST_BYTE_TIME_LIMIT{1000};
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
};

// The service's own on env: its pipe facility and clock, the pipe's path, `channels` (the
// service's one store, service_channel_store), the system resolver, the install folder, the real
// cores and the self-update.
PipeServerDeps service_pipe_server_deps(platform::Env& env, std::shared_ptr<ChannelStore> channels,
                                        std::shared_ptr<CoreExits> exits = nullptr);

// The one pipe instance. Errors as Pipes::create_server gives them.
Result<std::unique_ptr<platform::PipeServer>> create_pipe(const PipeServerDeps& deps);

// One round: waits for a client, then reads its request, prepares it (counting a connect in
// `shared`) and carries it out, in turn, replies and disconnects. Failures are logged on standard error; none is returned. Once `stop` is
// requested (and the server interrupted), a wait that ends for it is not logged.
void serve_connection(platform::PipeServer& server, SharedServiceState& shared,
                      const PipeServerDeps& deps, std::stop_token stop = {});

// Creates the pipe (again every 5 s until that succeeds), then serves connections until `stop`
// is requested; a stop ends the wait for a client or for its line at once.
void pipe_server_loop(ServiceStateRef shared, const PipeServerDeps& deps, std::stop_token stop);

}  // namespace mirvel::service
