#include "service/pipe_server_loop.h"

#include <thread>

#include "service/channel_store.h"
#include "service/request_reading.h"
#include "service/service_log.h"

namespace mirvel::service {

std::string_view pipe_security(bool runs_as_system_account) {
  return runs_as_system_account ? SYSTEM_PIPE_SECURITY : PIPE_SECURITY;
}

PipeServerDeps service_pipe_server_deps(platform::Env& env, std::shared_ptr<ChannelStore> channels,
                                        std::shared_ptr<CoreExits> exits) {
  PipeServerDeps d;
  d.pipes = &env.pipes();
  d.clock = &env.clock();
  d.pipe.path = env.paths().service_pipe_path();
  d.pipe.security = std::string(pipe_security(env.processes().runs_as_system_account()));
  d.pipe.line_time_limit = REQUEST_TIME_LIMIT;
  d.pipe.first_byte_time_limit = REQUEST_FIRST_BYTE_TIME_LIMIT;
  d.pipe.reply_time_limit = REQUEST_TIME_LIMIT;
  d.seen_channels = [channels] { return channels->seen_channels(); };
  d.failed_channels = [channels] { return channels->failed_channels(); };
  d.resolve_host_ip = [&network = env.network()](const std::string& host, uint16_t port) {
    return resolve_host_ip(network, host, port);
  };
  d.install_dir = [&env] { return env.paths().install_dir(); };
  d.processes = &env.processes();
  d.cores = service_core_control(env, std::move(channels), std::move(exits));
  d.update = service_update_handoff(env);
  return d;
}

Result<std::unique_ptr<platform::PipeServer>> create_pipe(const PipeServerDeps& deps) {
  return deps.pipes->create_server(deps.pipe);
}

void serve_connection(platform::PipeServer& server, SharedServiceState& shared,
                      const PipeServerDeps& deps, std::stop_token stop) {
  auto conn = server.accept();
  if (!conn) {
    if (!stop.stop_requested()) log_line("соединение не обслужено: " + conn.error().joined());
    return;
  }
  ByteSource read = [&](char* buf, size_t size) { return conn->read(buf, size); };
  auto request = read_request(read);
  if (!request) {
    if (!stop.stop_requested()) log_line("соединение не обслужено: " + request.error().joined());
    conn->disconnect();
    return;
  }
  PrepareDeps prepare{
      deps.seen_channels,
      deps.failed_channels,
      deps.resolve_host_ip,
      [&] { return check_update_sender(*deps.processes, conn->client_executable(), deps.install_dir()); },
      shared.connects,
  };
  PreparedRequest prepared = prepare_request(std::move(*request), prepare);
  pipe::Status status = dispatch_request(shared, std::move(prepared), deps.cores, deps.update);
  auto sent = pipe::write_status([&](std::string_view bytes) { return conn->write_all(bytes); }, status);
  if (!sent) log_line("ответ не ушёл: " + sent.error().joined());
  // Flushing is implied: the socket hands over what was written before the close.
  conn->disconnect();
}

void pipe_server_loop(ServiceStateRef shared, const PipeServerDeps& deps, std::stop_token stop) {
  std::unique_ptr<platform::PipeServer> server;
  while (!server) {
    auto created = create_pipe(deps);
    if (created) {
      server = std::move(created).value();
    } else {
      log_line("канал не создан: " + created.error().joined());
      if (!deps.clock->sleep_unless_stopped(stop, PIPE_RETRY_DELAY)) return;
    }
  }
  std::stop_callback wake(stop, [&server] { server->interrupt(); });
  while (!stop.stop_requested()) serve_connection(*server, *shared, deps, stop);
}

}  // namespace mirvel::service
