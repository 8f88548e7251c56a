#include "service/request_dispatch.h"

#include <stop_token>

#include "core/pipe_error_codes.h"
#include "service/service_log.h"

namespace mirvel::service {

namespace {

pipe::Status dispatch_connect(ServiceState& st, ConnectPlan plan, const CoreControl& cores) {
  // The tunnel is down and stays down once the service stops.
  if (st.stopping) return pipe::Disconnected{};
  // The old run's ports stay held until the new xray is about to open them.
  end_core(st, cores);
  st.reset_restarts();
  st.clear_last_error();
  st.set_plan(plan);
  auto started = cores.start_core(plan, st.held_ports);
  if (!started) {
    std::string text = started.error().joined();
    // No tunnel is wanted now.
    st.held_ports.release();
    st.clear_plan();
    st.last_error = text;
    return pipe::status_error(pipe::CORE_START_FAILED, text);
  }
  st.core.emplace(std::move(*started));
  return connected_status(*st.core);
}

pipe::Status dispatch_disconnect(ServiceState& st, const CoreControl& cores) {
  st.clear_plan();
  st.reset_restarts();
  st.clear_last_error();
  // Once the tunnel is not wanted its ports are let go: the page withdraws the proxy settings
  // before it disconnects, and sing-box ends before xray.
  end_core(st, cores);
  st.held_ports.release();
  return pipe::Disconnected{};
}

pipe::Status dispatch_status(ServiceState& st, const CoreControl& cores, bool proxy_pid) {
  remove_dead_core(st, cores);
  if (st.core) return connected_status(*st.core, proxy_pid);
  // A restart refused because another program holds a port says so rather than "connecting".
  if (st.plan && st.port_refusal && st.last_error) return pipe::status_error(pipe::CORE_START_FAILED, *st.last_error);
  if (st.plan) return pipe::Connecting{};
  if (st.last_error) return pipe::status_error(pipe::CORE_START_FAILED, *st.last_error);
  return pipe::Disconnected{};
}

pipe::Status dispatch_update(const pipe::UpdateRequest& texts, const UpdateHandoff& update,
                             WorkerThreads& runs) {
  Result<UpdateFlags> swapped = update.swap_in_update(texts);
  if (!swapped) {
    const std::string failure = swapped.error().joined();
    log_line("обновление не поставлено: " + failure);
    return pipe::status_error(pipe::UPDATE_FAILED, failure);
  }
  const UpdateFlags changes = *swapped;
  if (!changes.desktop_changed && !changes.service_changed) {
    return pipe::status_error(pipe::ALREADY_CURRENT, pipe::ALREADY_CURRENT_MESSAGE);
  }
  const bool service_changed = changes.service_changed;
  if (!runs.start([run = update.run_update, service_changed](std::stop_token stop) { run(service_changed, stop); })) {
    // The executables are in place already; the next start of the service finishes the update.
    log_line("обновление не доведено: не удалось запустить поток");
  }
  return pipe::Updating{texts.version, changes.service_changed};
}

}  // namespace

void end_core(ServiceState& st, const CoreControl& cores) {
  if (!st.core) return;
  CoreProcesses old = std::move(*st.core);
  st.core.reset();
  std::shared_ptr<CorePortHold> left = old.ports_after_exit;
  cores.stop_core(std::move(old));  // its xray's watcher has held the ports by the time it returns
  if (left) st.held_ports.take_over(*left);
}

void remove_dead_core(ServiceState& st, const CoreControl& cores) {
  std::shared_ptr<CorePortHold> left = st.core ? st.core->ports_after_exit : nullptr;
  cores.poll_core(st.core);
  if (left && !st.core) st.held_ports.take_over(*left);
}

CoreControl service_core_control(platform::Env& env, std::shared_ptr<ChannelStore> channels,
                                 std::shared_ptr<CoreExits> exits) {
  CoreSite site = service_core_site(env, std::move(exits));
  site.channels = std::move(channels);
  return CoreControl{
      [&env, site = std::move(site)](const ConnectPlan& plan, CorePortHold& held) {
        return start_core(env, site, plan, held);
      },
      [](CoreProcesses core) { stop_core(std::move(core)); },
      [](std::optional<CoreProcesses>& core) { poll_core(core); },
  };
}

pipe::Status connected_status(const CoreProcesses& core, bool proxy_pid) {
  pipe::Connected c;
  auto in_use = channel_in_use(*core.current, core.channel_names.size());
  c.node = in_use ? core.channel_names[*in_use] : core.display_name;
  if (core.proxy_only) {
    c.proxy_port = static_cast<uint16_t>(core.port + 1);
    // xray holds the HTTP proxy itself; the desktop program compares this with the port's holder
    // in the system's listener table, which it can read where it cannot read this process.
    if (std::uint32_t pid = core.xray_child.pid(); proxy_pid && pid != 0) c.proxy_pid = pid;
  }
  return c;
}

pipe::Status dispatch_request(SharedServiceState& shared, PreparedRequest request,
                              const CoreControl& cores, const UpdateHandoff& update) {
  std::unique_lock lock(shared.mutex);
  ServiceState& st = shared.state;
  if (auto* r = std::get_if<PreparedReply>(&request)) return std::move(r->status);
  if (auto* c = std::get_if<PreparedConnect>(&request)) return dispatch_connect(st, std::move(c->plan), cores);
  if (std::holds_alternative<PreparedDisconnect>(request)) return dispatch_disconnect(st, cores);
  if (auto* s = std::get_if<PreparedStatus>(&request)) return dispatch_status(st, cores, s->proxy_pid);
  lock.unlock();
  return dispatch_update(std::get<PreparedUpdate>(request).texts, update, shared.update_runs);
}

}  // namespace mirvel::service
