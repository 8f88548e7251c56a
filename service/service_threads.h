#pragma once
// The service's two long-lived threads over one shared state, owned: stop() asks both to stop
// and joins them.

#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/result.h"
#include "service/pipe_server_loop.h"
#include "service/start_failure.h"
#include "service/service_state.h"
#include "service/supervisor.h"

namespace mirvel::service {

class ServiceThreads {
public:
  ServiceThreads() = default;
  ~ServiceThreads() { stop(); }
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;

  // Starts the pipe server and the supervisor on threads of their own, naming each to `started`
  // once it runs. A thread body that fails unexpectedly logs it and starts over, until the stop.
  // Fails when a thread cannot be created; whatever started is stopped and joined again then.
  using Started = std::function<void(std::string_view thread)>;
  std::optional<FailedStart> start(ServiceStateRef shared, PipeServerDeps pipe, SupervisorDeps supervisor,
                                   const Started& started = {});
  // The same with the service's own parts on env and its one store of channel statistics; the
  // parts' sleeps are cut short by this owner's stop.
  std::optional<FailedStart> start(platform::Env& env, ServiceStateRef shared, std::shared_ptr<ChannelStore> channels,
                                   const Started& started = {});

  // What a stop request reaches: hand it to waits of the deps given to start().
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Asks both threads to stop, then joins the pipe server and the supervisor in that order,
  // naming each before its join (for the stop watchdog). Also done by the destructor.
  void stop(const std::function<void(std::string_view thread)>& joining = {});

private:
  std::stop_source stop_;
  std::thread pipe_;
  std::thread supervisor_;
};

}  // namespace mirvel::service
