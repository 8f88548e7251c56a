/*
 * Starts, watches and ends one run of the cores: xray always, sing-box only when the plan has a
 * configuration for it. A start goes in a fixed order: free ports, xray with its configuration
 * through stdin, proof that the ports are xray's, sing-box, then the exit watchers; a failure
 * after xray's start undoes what was begun. Threads copy the output and wait for exits, and they
 * end only when the processes do, so every way of ending a run kills first and joins afterwards.
 * Leftover cores of an earlier run are found by name and ended by image path.
 */
#include "service/core_processes.h"

#include <system_error>
#include <thread>

#include "platform/file_replacement.h"
#include "platform/path_text.h"
#include "platform/program_names.h"
#include "service/core_diag_log.h"
#include "service/core_ports.h"
#include "service/line_reader.h"
#include "service/tunnel_diag_log.h"

namespace mirvel::service {

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::Stdio;

namespace {

// The innermost message of a chain: the system's error below the helpers' own context.
Error root_cause(const Error& e) {
  return e.chain().empty() ? Error() : Error(e.chain().back());
}

// The copies of the returned source share one pipe end, which lives until the last of them is
// gone.
ByteSource pipe_source(platform::PipeReadEnd end) {
  auto held = std::make_shared<platform::PipeReadEnd>(std::move(end));
  return [held](char* buf, size_t capacity) { return held->read({buf, capacity}); };
}

// Starts an output thread owned by `threads`; a thread that cannot be created fails the start.
template <typename F>
Status start_thread(std::vector<std::jthread>& threads, F&& body) {
  // The constructor of std::jthread throws when the system has no thread to give; as a Status the
  // failure lets the start undo itself.
  try {
    threads.emplace_back(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return Error(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")")
        .context("не удалось создать поток чтения вывода ядра");
  }
  return ok_status();
}

// Ends what a failed start had begun: the processes first, so that the output threads see their
// pipes close, then the threads.
Error abandon_start(Error why, ChildProcess& xray, std::optional<ChildProcess>& singbox,
                    std::vector<std::jthread>& threads) {
  if (singbox) (void)singbox->kill_and_wait();
  (void)xray.kill_and_wait();
  // When the second exit watcher could not be started, the first is among these threads; it ends
  // with its process too, so the join returns.
  threads.clear();  // joins
  return why;
}

Result<platform::ExitWatch> watch_core(ChildProcess& core) {
  return core.watch_exit().context("не удалось следить за процессом ядра");
}

// Watches the run's processes from now on. Once xray is gone, whoever takes one of its ports
// would be handed what is sent there: the ports are held before anything else, and sing-box, which
// hands the machine's traffic to xray's port, ends at once, before the supervisor hears of it. The
// watchers end with their processes.
Status watch_run(platform::Network& network, ChildProcess& xray, std::optional<ChildProcess>& singbox,
                 const std::shared_ptr<CoreExits>& exits, std::vector<CorePort> ports,
                 std::shared_ptr<CorePortHold> hold, std::vector<std::jthread>& threads) {
  // All the watches are made before the first thread starts, so a failure here leaves no watcher
  // behind. sing-box gets two: one reports its own exit, the other lets xray's watcher end it.
  auto xray_exit = watch_core(xray);
  if (!xray_exit) return std::move(xray_exit).error();
  std::optional<platform::ExitWatch> singbox_end, singbox_exit;
  if (singbox) {
    auto end = watch_core(*singbox);
    if (!end) return std::move(end).error();
    auto exit = watch_core(*singbox);
    if (!exit) return std::move(exit).error();
    singbox_end.emplace(std::move(*end));
    singbox_exit.emplace(std::move(*exit));
  }
  auto tell = [exits] {
    if (exits) exits->notify();
  };
  if (singbox_exit) {
    auto started = start_thread(threads, [watch = std::move(*singbox_exit), tell]() mutable {
      (void)watch.wait();
      tell();
    });
    if (!started) return started;
  }
  return start_thread(threads, [watch = std::move(*xray_exit), end = std::move(singbox_end), tell, &network,
                                ports = std::move(ports), hold = std::move(hold)]() mutable {
    // When the wait itself fails nothing shows that xray has gone, so the ports are not held;
    // sing-box is ended and the notice given all the same.
    if (watch.wait()) hold->hold(network, ports);
    // Waits only after a kill that succeeded, as a wait for a process still running could last as
    // long as the run.
    if (end && end->kill()) (void)end->wait();  // gone before anyone hears of xray's end
    tell();
  });
}

Result<ChildProcess> spawn_core(platform::Processes& processes, const fs::path& program,
                                const std::vector<std::string>& args, const platform::SpawnOptions& options) {
  auto child = processes.spawn(program, args, options);
  if (!child) return std::move(child).error().context("не удалось запустить " + platform::path_text(program));
  return child;
}

}  // namespace

// The watcher thread shares the port hold through its pointer, so the run may be moved while the
// watcher goes on filling the same hold.
CoreProcesses::CoreProcesses(ChildProcess xray, std::optional<ChildProcess> singbox, const ConnectPlan& plan,
                             std::chrono::steady_clock::time_point started_at, CurrentChannelCell cell,
                             std::vector<std::jthread> threads, std::shared_ptr<CorePortHold> after_exit)
    : xray_child(std::move(xray)),
      singbox_child(std::move(singbox)),
      display_name(plan.display_name),
      channel_names(plan.channel_names),
      started(started_at),
      current(std::move(cell)),
      proxy_only(plan.proxy_only),
      port(plan.port),
      ports_after_exit(std::move(after_exit)),
      output_threads(std::move(threads)) {}

CoreProcesses::CoreProcesses(CoreProcesses&&) noexcept = default;

// The old run is ended first: replacing the thread list joins its threads, and they would wait on
// the pipes of processes still alive. The exchange leaves the source without a sing-box, which a
// plain move of the optional would not.
CoreProcesses& CoreProcesses::operator=(CoreProcesses&& other) noexcept {
  if (this != &other) {
    kill_core_processes(*this);
    xray_child = std::move(other.xray_child);
    singbox_child = std::exchange(other.singbox_child, std::nullopt);
    display_name = std::move(other.display_name);
    channel_names = std::move(other.channel_names);
    started = other.started;
    current = std::move(other.current);
    proxy_only = other.proxy_only;
    port = other.port;
    ports_after_exit = std::move(other.ports_after_exit);
    output_threads = std::move(other.output_threads);
  }
  return *this;
}

// The kill must come before the members are destroyed, as the threads' own destructors only join.
CoreProcesses::~CoreProcesses() { kill_core_processes(*this); }

CoreSite service_core_site(platform::Env& env, std::shared_ptr<CoreExits> exits) {
  CoreSite site{env.paths().current_exe(), env.paths().machine_data_dir()};
  site.exits = std::move(exits);
  return site;
}

Result<fs::path> core_path(platform::Files& files, const CoreSite& site, std::string_view file_name) {
  // The site keeps a failed look-up of the service's path as it was, and it comes out here, at the
  // first need of the path.
  if (!site.service_exe) {
    return root_cause(site.service_exe.error()).context("не удалось определить путь службы");
  }
  fs::path folder = site.service_exe->parent_path();
  // A bare file name without a folder has an empty parent; joined to that, the core would be
  // sought in the current directory.
  if (folder.empty()) return Error("у пути службы нет родительского каталога");
  fs::path path = folder / platform::text_path(file_name);
  if (!platform::path_exists(files, path)) {
    return Error("рядом со службой нет " + std::string(file_name) + ": " + platform::path_text(path));
  }
  return path;
}

Result<CoreProcesses> start_core(platform::Env& env, const CoreSite& site, const ConnectPlan& plan) {
  // With an empty hold every port of the plan must be free, and letting go and holding again do
  // nothing.
  CorePortHold none;
  return start_core(env, site, plan, none);
}

Result<CoreProcesses> start_core(platform::Env& env, const CoreSite& site, const ConnectPlan& plan,
                                 CorePortHold& held) {
  platform::Processes& processes = env.processes();
  // Looked up before any port is let go, so a missing program leaves the holds untouched.
  auto xray_path = core_path(env.files(), site, xray_file_name());
  if (!xray_path) return std::move(xray_path).error();

  // Nothing is started on top of a listener that is already there; the ports the service holds
  // itself are nobody else's.
  const std::vector<CorePort> ports = core_ports(plan.proxy_only);
  // Only ports not held here are asked about. With the tunnel's two ports held, a tunnel plan asks
  // about none, while a proxy-only plan asks about all three of its own.
  if (auto free = ensure_ports_free(env.network(), held.not_held(ports)); !free) return std::move(free).error();

  // xray opens its ports itself, so they are let go now, as late as they can be; whoever takes one
  // before xray does is found by the owner check below. A start that fails holds them again.
  const std::vector<CorePort> let_go = held.held();
  held.release();
  auto hold_again = [&](Error why) {
    held.hold(env.network(), let_go);
    return why;
  };

  std::vector<std::string> xray_args(XRAY_ARGS.begin(), XRAY_ARGS.end());
  auto xray = spawn_core(processes, *xray_path, xray_args, {Stdio::pipe, Stdio::pipe, Stdio::null_device});
  if (!xray) return hold_again(std::move(xray).error());

  CurrentChannelCell cell = make_current_channel();
  std::vector<std::jthread> threads;
  std::optional<ChildProcess> singbox;
  // From here on a failure ends xray, and its ports are held again once it has gone.
  auto fail = [&](Error why) { return hold_again(abandon_start(std::move(why), *xray, singbox, threads)); };

  auto in = xray->take_stdin();
  if (!in) return fail(Error("у процесса ядра нет стандартного ввода"));
  // Bounds the write, so that an xray that does not read its input cannot block the start for
  // good.
  const auto deadline = std::chrono::steady_clock::now() + site.config_write_timeout;
  if (auto w = in->write_all(plan.xray_config, deadline); !w) {
    in->close();
    return fail(std::move(w).error().context("не удалось передать конфиг ядру"));
  }
  in->close();  // xray reads its configuration up to the end of its input

  // Reading starts before the wait for the ports, as a full pipe would block xray in its own
  // output. Without a stdout the start goes on, and the run has no channel tracking.
  if (auto out = xray->take_stdout()) {
    // The names are copied because the thread may outlive the plan; `env` is only referenced and
    // must outlive the run.
    auto started = start_thread(threads, [&env, names = plan.channel_names, cell, data_dir = site.data_dir,
                                          channels = site.channels, source = pipe_source(std::move(*out))]() mutable {
      xray_stdout_thread(env, std::move(names), std::move(cell), std::move(source), data_dir, std::move(channels));
    });
    if (!started) return fail(std::move(started).error());
  }

  // "connected" and sing-box only once the ports are xray's own.
  if (auto own = await_core_ports(env, *xray, ports, site.ports_wait); !own) return fail(std::move(own).error());

  if (plan.singbox_config) {
    // Looked up only when the plan needs it, with xray already running, so a missing sing-box goes
    // through `fail`, which ends xray as well.
    auto singbox_path = core_path(env.files(), site, singbox_file_name());
    if (!singbox_path) return fail(std::move(singbox_path).error());

    fs::path tunnel_json = site.data_dir / TUNNEL_CONFIG_FILE;
    // The folder is checked first, and the configuration is written only if that succeeded. Either
    // failure ends in the one error below.
    Status written = env.files().ensure_owner_only_dir(site.data_dir);
    if (written) {
      written = platform::replace_file(env.files(), tunnel_json, *plan.singbox_config,
                                       platform::FileAccess::readable_by_all);
    }
    if (!written) {
      return fail(std::move(written).error().context("не удалось записать " + platform::path_text(tunnel_json)));
    }

    auto sb = spawn_core(processes, *singbox_path, singbox_args(tunnel_json),
                         {Stdio::null_device, Stdio::pipe, Stdio::pipe});
    if (!sb) return fail(std::move(sb).error());
    // Moved into the variable that `fail` looks at before any later step can fail; otherwise the
    // undoing would miss it.
    singbox = std::move(*sb);

    (void)env.files().rename_file(site.data_dir / TUNNEL_DIAG_LOG_FILE, site.data_dir / TUNNEL_DIAG_PREV_LOG_FILE);
    // Created after the rename above, so the last run's log is kept under its other name. Both
    // copiers share this one log.
    auto log = create_tunnel_log(env.files(), site.data_dir / TUNNEL_DIAG_LOG_FILE);
    std::optional<platform::PipeReadEnd> ends[] = {singbox->take_stdout(), singbox->take_stderr()};
    for (auto& end : ends) {  // stdout's copier first
      if (!end) continue;
      auto started = start_thread(threads, [log, source = pipe_source(std::move(*end))]() mutable {
        copy_tunnel_output(std::move(log), std::move(source));
      });
      if (!started) return fail(std::move(started).error());  // ends sing-box, then xray
    }
  }

  // A fresh hold for this run's end, apart from the caller's `held`: the watcher fills it when
  // xray exits, and the run's owner finds it in `ports_after_exit`.
  auto after_exit = std::make_shared<CorePortHold>();
  if (auto watched = watch_run(env.network(), *xray, singbox, site.exits, ports, after_exit, threads); !watched) {
    return fail(std::move(watched).error());
  }

  return CoreProcesses(std::move(*xray), std::move(singbox), plan, env.clock().steady_now(), std::move(cell),
                       std::move(threads), std::move(after_exit));
}

// sing-box goes first, as it sends the machine's traffic to xray's port. It is taken out of the
// run, so a second call, such as the destructor's, finds only xray. The join covers the exit
// watchers, so whatever ports they could hold are in `ports_after_exit` on return. It must not be
// called from one of the run's own threads, which would then join itself.
void kill_core_processes(CoreProcesses& core) {
  if (core.singbox_child) {
    ChildProcess singbox = std::move(*core.singbox_child);
    core.singbox_child.reset();
    (void)singbox.kill_and_wait();
  }
  (void)core.xray_child.kill_and_wait();
  core.output_threads.clear();  // their pipes are closed now: joins
}

// Takes the run by value, so the caller has to give it up; it is destroyed by the end of the call.
void stop_core(CoreProcesses core) { kill_core_processes(core); }

// Either core's end is the end of the run, and the other is ended with it. An exit status that
// cannot be read counts as an end for xray but not for sing-box. The run's reference to its port
// hold goes with it, so whoever wants those ports kept must take them over, or share the hold,
// before this call.
void poll_core(std::optional<CoreProcesses>& core) {
  if (!core) return;
  bool dead = false;
  if (core->singbox_child) {
    auto r = core->singbox_child->try_wait();
    if (r && *r) dead = true;
  }
  if (!dead) {
    auto r = core->xray_child.try_wait();
    if (!r || *r) dead = true;
  }
  if (dead) {
    // Emptied before the kill, so `core` no longer names a run while the processes are being
    // waited for.
    CoreProcesses gone = std::move(*core);
    core.reset();
    stop_core(std::move(gone));
  }
}

std::vector<uint32_t> find_processes_by_name(platform::Processes& processes, const std::vector<std::string>& names) {
  std::vector<uint32_t> out;
  auto snapshot = processes.snapshot(platform::SnapshotDetail::names);
  // A failed snapshot looks the same to the caller as no match.
  if (!snapshot) return out;
  for (const auto& p : *snapshot) {
    for (const auto& n : names) {
      if (platform::is_program_name(p.name, n)) {
        out.push_back(p.pid);
        // A process that matches two of the names is listed once.
        break;
      }
    }
  }
  return out;
}

// The name only narrows the search; the image path decides, so an xray of another program in
// another folder is left alone.
uint32_t kill_orphan_cores(platform::Processes& processes, platform::Files& files, const CoreSite& site) {
  std::vector<fs::path> cores;
  for (const std::string& name : {xray_file_name(), singbox_file_name()}) {
    auto path = core_path(files, site, name);
    // One missing program does not stop the search for the other.
    if (!path) continue;
    // Brought to canonical form because the comparison below is of whole paths, and one file can
    // be spelled in several ways.
    auto canonical = processes.canonical_path(*path);
    if (canonical) cores.push_back(std::move(*canonical));
  }
  if (cores.empty()) return 0;

  uint32_t ended = 0;
  for (uint32_t pid : find_processes_by_name(processes, {xray_file_name(), singbox_file_name()})) {
    // The image is read from the process just opened, so an id that has passed to another program
    // since the snapshot is judged by what runs now.
    auto process = processes.open(pid);
    if (!process) continue;
    auto image = process->image_path();
    if (!image) continue;
    for (const auto& core : cores) {
      if (*image == core) {
        // Counts the kills that succeeded, without waiting for the processes to be gone.
        if (process->kill()) ++ended;
        break;
      }
    }
  }
  return ended;
}

}  // namespace mirvel::service
