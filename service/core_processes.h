#pragma once
// Running the proxy cores for one wanted connection: xray always, sing-box in tunnel mode, both
// from the install folder, as child processes of the service.
//
// Not thread-safe: the callers start, poll and end core runs while they hold the service state's
// mutex. Each run owns its output threads; ending the run ends the processes, which closes their
// pipes, and then joins the threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/env.h"
#include "platform/processes.h"
#include "service/core_exits.h"
#include "service/core_port_hold.h"
#include "service/core_ports.h"
#include "service/core_programs.h"
#include "service/current_channel.h"

namespace mirvel::service {

class ChannelStore;

// The wanted connection. Built once per accepted connect request and started again unchanged
// after a core dies: the same configurations, the same channels.
struct ConnectPlan {
  std::string xray_config;
  std::string display_name;
  // One per chosen node in selection order; entry i is behind xray's outbound "p<i>" (the only
  // outbound is "proxy" when there is one).
  std::vector<std::string> channel_names;
  // Present in tunnel mode only.
  std::optional<std::string> singbox_config;
  bool proxy_only = false;
  // PROXY_SOCKS_PORT in both modes; proxy-only mode reports port + 1 to the desktop program.
  uint16_t port = PROXY_SOCKS_PORT;
};

// One core run. It has one holder at a time and is moved, never copied. Discarding it ends
// both processes as kill_core_processes does.
struct CoreProcesses {
  // stdin written and closed; stdout belongs to the reader thread; stderr is the null device.
  platform::ChildProcess xray_child;
  // Tunnel mode only; stdin is the null device, stdout and stderr belong to the copiers.
  std::optional<platform::ChildProcess> singbox_child;
  std::string display_name;
  std::vector<std::string> channel_names;
  // When the run became complete (after sing-box in tunnel mode); its age is measured from it.
  std::chrono::steady_clock::time_point started;
  CurrentChannelCell current;
  bool proxy_only = false;
  uint16_t port = PROXY_SOCKS_PORT;
  // The run's core ports, held by xray's exit watcher the moment xray ends, whoever ends it. They
  // are let go with the run unless its owner takes them over (CorePortHold::take_over) once the
  // run has ended.
  std::shared_ptr<CorePortHold> ports_after_exit;
  // xray's reader and, in tunnel mode, sing-box's two copiers, each ending when its pipe closes;
  // and the exit watchers, each ending with its process.
  std::vector<std::jthread> output_threads;

  CoreProcesses(platform::ChildProcess xray, std::optional<platform::ChildProcess> singbox,
                const ConnectPlan& plan, std::chrono::steady_clock::time_point started, CurrentChannelCell current,
                std::vector<std::jthread> output_threads = {},
                std::shared_ptr<CorePortHold> ports_after_exit = std::make_shared<CorePortHold>());
  CoreProcesses(CoreProcesses&&) noexcept;
  // Ends the run held here first.
  CoreProcesses& operator=(CoreProcesses&&) noexcept;
  ~CoreProcesses();
};

// Where the cores and their files lie.
// How long xray may take to read its configuration. A core that does not read it (more than a
// pipe's buffer can hold) would otherwise hold the start, and with it the service's state lock,
// forever.
inline constexpr std::chrono::milliseconds CORE_CONFIG_WRITE_TIMEOUT{10'000};

struct CoreSite {
  // The running service executable; the cores lie in its folder.
  Result<std::filesystem::path> service_exe;
  // The data folder: tunnel.json, tunnel-diag.log, tunnel-diag.prev.log.
  std::filesystem::path data_dir;
  // Tests shorten them.
  std::chrono::milliseconds config_write_timeout = CORE_CONFIG_WRITE_TIMEOUT;
  // How long xray may take to open its loopback ports (core_ports.h).
  std::chrono::milliseconds ports_wait = CORE_PORTS_WAIT;
  // Told when a process of a run started here exits; none: nobody is told.
  std::shared_ptr<CoreExits> exits = nullptr;
  // Where xray's output reader marks channels that keep failing probes; none: nowhere.
  std::shared_ptr<ChannelStore> channels = nullptr;
};

// The service's own, as env names them: its executable and the machine data folder; `exits` is
// told of the runs' exits.
CoreSite service_core_site(platform::Env& env, std::shared_ptr<CoreExits> exits = nullptr);

inline constexpr std::string_view TUNNEL_DIAG_LOG_FILE = "tunnel-diag.log";
inline constexpr std::string_view TUNNEL_DIAG_PREV_LOG_FILE = "tunnel-diag.prev.log";

// The full path of `file_name` in the install folder; the file must exist (links followed).
// The path is not made canonical.
Result<std::filesystem::path> core_path(platform::Files& files, const CoreSite& site, std::string_view file_name);

// Starts xray (and sing-box when the plan has a sing-box configuration) and their output threads,
// with the files through env's, the run's start by env's clock; env outlives the run. Refuses at
// once when anybody but `held` holds one of the mode's core ports (ErrorKind::in_use), lets go of
// every port `held` has just before xray starts, and goes on to sing-box and success only once
// xray itself holds the mode's ports (core_ports.h). Each process of the run is watched from its
// start: when xray exits, its ports are held at once (ports_after_exit), then sing-box, which
// hands the machine's traffic to xray's port, is ended, and either exit is told to `site.exits`.
// On failure nothing is left running, and the ports let go are held again. The plan is not
// changed.
Result<CoreProcesses> start_core(platform::Env& env, const CoreSite& site, const ConnectPlan& plan,
                                 CorePortHold& held);
// The same where the service holds no port.
Result<CoreProcesses> start_core(platform::Env& env, const CoreSite& site, const ConnectPlan& plan);

// Ends sing-box, then xray: each killed and waited for; errors ignored. sing-box is taken out.
void kill_core_processes(CoreProcesses& core);

// Ends the run and lets go of everything it holds.
void stop_core(CoreProcesses core);

// Asks without waiting whether a process of the run has exited, sing-box first. A failure to ask
// sing-box is ignored; a failure to ask xray counts as dead. A dead run is taken out of `core`
// and ended; nothing happens when `core` is empty.
void poll_core(std::optional<CoreProcesses>& core);

// The ids of running processes whose executable name is one of `names` as the system compares
// program names (Windows: ignoring case), each once, in snapshot order. A failed snapshot gives
// none.
std::vector<uint32_t> find_processes_by_name(platform::Processes& processes, const std::vector<std::string>& names);

// Ends xray and sing-box processes that run from the install folder's core files (left by an
// earlier run of the service); a same-named program elsewhere is left alone. Not waited for.
// Returns how many were ended.
uint32_t kill_orphan_cores(platform::Processes& processes, platform::Files& files, const CoreSite& site);

}  // namespace mirvel::service
