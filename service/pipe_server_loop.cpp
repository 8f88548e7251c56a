/*
 * Creates the pipe server and runs rounds on it: accept a client, read its line, prepare and
 * dispatch the request, write the status back. pipe_server_loop owns the server and lends it to
 * serve_pipe, where the calling thread and the extra instance threads run the same round,
 * serve_connection. They share the server, the service state and the deps by reference, so these
 * must outlive serve_pipe's join. Reading and replying overlap between threads, while request_turn
 * serializes what lies between. A stop reaches blocked threads through one stop source, which also
 * interrupts the server.
 */
#include "service/pipe_server_loop.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "core/stoppable_sleep.h"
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
  d.pipe.instances = PIPE_INSTANCES;
  d.pipe.short_line_time_limit = REQUEST_SHORT_LINE_TIME_LIMIT;
  d.pipe.short_line_bytes = REQUEST_SHORT_LINE_BYTES;
  d.pipe.reply_time_limit = REQUEST_TIME_LIMIT;
  // These callbacks hold their own copies of the pointer, so the store lives as long as the deps
  // do. Those that capture env or its network hold references, so env must outlive them.
  d.seen_channels = [channels] { return channels->seen_channels(); };
  d.failed_channels = [channels] { return channels->failed_channels(); };
  d.resolve_host_ip = [&network = env.network()](const std::string& host, uint16_t port) {
    return resolve_host_ip(network, host, port);
  };
  d.install_dir = [&env] { return env.paths().install_dir(); };
  d.processes = &env.processes();
  // The pointers are moved from here, so this must stay below the callbacks that copy `channels`;
  // above them they would capture a null pointer.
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
  // Only a line that could not be read, or is not UTF-8, ends here without a reply. Text that is
  // no request comes back as a value holding its error reply and takes the normal path below.
  if (!request) {
    if (!stop.stop_requested()) log_line("соединение не обслужено: " + request.error().joined());
    conn->disconnect();
    return;
  }
  // The sender check is a callback, so the client's executable and the install folder are looked
  // up only when an update request asks for them.
  PrepareDeps prepare{
      deps.seen_channels,
      deps.failed_channels,
      deps.resolve_host_ip,
      [&] { return check_update_sender(*deps.processes, conn->client_executable(), deps.install_dir()); },
      shared.connects,
  };
  // The lambda's scope ends the turn before the reply is written; otherwise a client slow to read
  // its reply would hold up the requests of the other instances.
  pipe::Status status = [&] {
    std::lock_guard turn(*deps.request_turn);
    PreparedRequest prepared = prepare_request(std::move(*request), prepare);
    return dispatch_request(shared, std::move(prepared), deps.cores, deps.update);
  }();
  auto sent = pipe::write_status([&](std::string_view bytes) { return conn->write_all(bytes); }, status);
  // By now the request has been carried out; a lost reply is logged and undoes nothing.
  if (!sent) log_line("ответ не ушёл: " + sent.error().joined());
  // Flushing is implied: the socket hands over what was written before the close.
  conn->disconnect();
}

namespace {

// Rounds until `stop`. On a thread of its own a round that fails unexpectedly is logged and the
// rounds go on after a pause, as the service's threads do.
void serve_until_stopped(platform::PipeServer& server, SharedServiceState& shared, const PipeServerDeps& deps,
                         std::stop_token stop) {
  while (!stop.stop_requested()) {
    // An exception leaving a std::thread's function would terminate the whole process, so it is
    // caught inside the loop.
    try {
      serve_connection(server, shared, deps, stop);
    } catch (const std::exception& e) {
      log_line(std::string("канал упал: ") + e.what());
      sleep_unless_stopped(stop, std::chrono::seconds(1));
    }
  }
}

// The threads of the instances beyond the first, owned: however the loop ends, they are asked
// to stop (which interrupts the server, for good) and joined before the server goes.
class InstanceThreads {
public:
  explicit InstanceThreads(std::stop_source& serving) : serving_(serving) {}
  InstanceThreads(const InstanceThreads&) = delete;
  InstanceThreads& operator=(const InstanceThreads&) = delete;
  ~InstanceThreads() {
    // The stop must come before the joins: the threads loop until it is requested and may be
    // blocked waiting for a client, so joining first could wait forever.
    serving_.request_stop();
    for (std::thread& t : threads_) t.join();
  }

  void start(size_t count, platform::PipeServer& server, SharedServiceState& shared, const PipeServerDeps& deps) {
    for (size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([&server, &shared, &deps, stop = serving_.get_token()] {
          serve_until_stopped(server, shared, deps, stop);
        });
      } catch (const std::system_error& e) {
        // Fewer instances are served, not none.
        log_line(std::string("не удалось запустить поток канала: ") + e.what());
        return;
      }
    }
  }

private:
  std::stop_source& serving_;
  std::vector<std::thread> threads_;
};

}  // namespace

void serve_pipe(platform::PipeServer& server, SharedServiceState& shared, const PipeServerDeps& deps,
                std::stop_token stop) {
  // The caller's stop, or this call's end.
  std::stop_source serving;
  // If `stop` was requested already, this runs at once in the constructor; `wake` then interrupts
  // the server at once too, and the loop below is never entered.
  std::stop_callback relay(stop, [&serving] { serving.request_stop(); });
  std::stop_callback wake(serving.get_token(), [&server] { server.interrupt(); });
  // Declared after `wake` so that it is destroyed first: its destructor's stop request still finds
  // the callback registered, which interrupts the server and lets the joins finish.
  InstanceThreads others(serving);
  // This thread serves one instance itself, so 4 instances start 3 threads. The max keeps a count
  // of 0 from wrapping around to a huge size_t; it starts none.
  others.start(std::max<size_t>(deps.pipe.instances, 1) - 1, server, shared, deps);
  while (!serving.stop_requested()) serve_connection(server, shared, deps, serving.get_token());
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
  serve_pipe(*server, *shared, deps, stop);
}

}  // namespace mirvel::service
