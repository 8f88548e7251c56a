#include "service/supervisor.h"

#include <algorithm>
#include <thread>

#include "service/channel_store.h"
#include "service/service_log.h"

namespace mirvel::service {

SupervisorDeps service_supervisor_deps(platform::Env& env, std::shared_ptr<ChannelStore> channels, std::stop_token stop,
                                       std::shared_ptr<CoreExits> exits) {
  SupervisorDeps deps;
  deps.sleep = [&clock = env.clock(), stop](std::chrono::milliseconds d) { return clock.sleep_unless_stopped(stop, d); };
  if (exits) {
    deps.wait_tick = [exits, stop](std::chrono::milliseconds d) { return exits->wait(stop, d); };
  }
  deps.now = [&clock = env.clock()] { return clock.steady_now(); };
  deps.mark_seen = [channels](std::string_view name) { channels->mark_seen(name); };
  deps.cores = service_core_control(env, std::move(channels), std::move(exits));
  return deps;
}

void supervisor_check(SharedServiceState& shared, const SupervisorDeps& deps) {
  if (!(deps.wait_tick ? deps.wait_tick(SUPERVISOR_TICK) : deps.sleep(SUPERVISOR_TICK))) return;
  std::unique_lock lock(shared.mutex);
  ServiceState& st = shared.state;

  if (st.core) {
    CoreProcesses& core = *st.core;
    if (auto in_use = channel_in_use(*core.current, core.channel_names.size())) {
      deps.mark_seen(core.channel_names[*in_use]);
    }
    auto age = std::chrono::duration_cast<std::chrono::seconds>(deps.now() - core.started);
    if (age.count() >= STABLE_RUN_SECS) {
      st.reset_restarts();
      st.clear_last_error();
    }
    // A dead run's ports stay held through the pause, until the restart lets them go.
    remove_dead_core(st, deps.cores);
    if (st.core) return;
  }
  if (!st.plan) return;

  ConnectPlan plan = *st.plan;
  const uint64_t generation = st.plan_generation;
  if (st.restarts > MAX_AUTO_RESTARTS - 1) {
    // The ports stay held (ServiceState::held_ports): the person learns of the end only at the
    // page's next look, and the proxy settings point at them until then.
    st.clear_plan();
    st.reset_restarts();
    // A port another program still holds is the reason, not the network adapter.
    if (!st.port_refusal) st.last_error = std::string(SUPERVISOR_GIVE_UP_TEXT);
    st.port_refusal = false;
    log_line("ядра не подняты, перезапуски прекращены: " + *st.last_error);
    return;
  }
  const uint32_t exponent = std::min(st.restart_delay_step, MAX_RESTART_DELAY_STEP);
  st.restart_delay_step += 1;
  lock.unlock();
  // A stop during the pause starts nothing.
  if (!deps.sleep(std::chrono::seconds(int64_t{1} << exponent))) return;
  lock.lock();

  // A connect or disconnect during the pause decides instead. The generation also catches a
  // connect whose cores died and were removed again before the pause ended: without it the old
  // plan's copy would be started under the new plan.
  if (st.core || !st.plan || st.plan_generation != generation) return;
  auto started = deps.cores.start_core(plan, st.held_ports);
  st.restarts += 1;
  if (started) {
    st.core.emplace(std::move(*started));
    st.port_refusal = false;
  } else {
    st.last_error = started.error().joined();
    st.port_refusal = started.error().kind() == ErrorKind::in_use;
    if (st.port_refusal) log_line("ядра не перезапущены: " + *st.last_error);
  }
}

void supervisor_loop(ServiceStateRef shared, const SupervisorDeps& deps, std::stop_token stop) {
  while (!stop.stop_requested()) supervisor_check(*shared, deps);
}

}  // namespace mirvel::service
