/*
 * Finds a command by name in a fixed table and runs it, either inside dispatch_command or as a
 * task of the pool. A row's handler, made by command(), reads the arguments and then either
 * answers with the refusal or calls the body. Bodies answer through Call::answer with finished
 * JSON text. Those that answer later, ping_nodes and hide_window, keep a copy of the Call, whose
 * shared pointer keeps the Invocation alive until then.
 */
#include "desktop/command_dispatcher.h"

#include <cassert>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app_log.h"
#include "desktop/autostart.h"
#include "desktop/command_arguments.h"
#include "desktop/device_identity.h"
#include "desktop/latency_probe.h"
#include "desktop/process_list.h"
#include "desktop/service_client.h"
#include "desktop/system_proxy.h"
#include "desktop/update_download.h"

namespace mirvel::desktop {

Invocation::Invocation(std::string command, json::Document arguments, std::optional<std::string> window, Reply reply)
    : Invocation(std::move(command), nullptr, {}, std::move(window), std::move(reply)) {
  // The document is moved to its lasting place first and the root taken from there, so that
  // arguments_ refers to the document this object owns.
  message_ = std::make_shared<const json::Document>(std::move(arguments));
  arguments_ = message_->root();
}

// The message is kept beside the arguments because they are part of it: its shared ownership keeps
// them readable in a task that runs after the shell's call has returned.
Invocation::Invocation(std::string command, std::shared_ptr<const json::Document> message, json::Value arguments,
                       std::optional<std::string> window, Reply reply)
    : command_(std::move(command)),
      message_(std::move(message)),
      arguments_(arguments),
      window_(std::move(window)),
      reply_(std::move(reply)) {}

// A second answer stops a build with assertions; with NDEBUG it is dropped and the first one
// stands. The flag is set before the reply runs, so a reply that came back here would be turned
// away as well.
void Invocation::answer(Answer a) {
  assert(!answered_ && "an invocation is answered once");
  if (answered_) return;
  answered_ = true;
  if (reply_) reply_(std::move(a));
}

std::string json_string(std::string_view text) {
  // With its default handler dump() throws on invalid UTF-8, which text from the system or the
  // page may contain; here the bad bytes become U+FFFD. Other non-ASCII text stays unescaped.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Takes JSON, not plain text: a string must go through json_string first, while "null", "true" and
// "false" can be passed as they are.
Answer success(std::string json) { return {true, std::move(json)}; }
// Only the outermost message reaches the page; hide_window sends the joined chain instead.
Answer failure(const mirvel::Error& e) { return {false, json_string(e.outermost())}; }
Answer null_or_failure(const mirvel::Status& s) { return s ? success("null") : failure(s.error()); }
Answer text_or_failure(const Result<std::string>& r) { return r ? success(json_string(*r)) : failure(r.error()); }
Answer status_answer(const TunnelStatus& status) { return success(respond_status(status)); }

// One call as a command's body sees it. Copyable: a body that answers later keeps a copy. What
// it reaches outlives the pool's tasks; the shell's control only the dispatch of the call, so a
// task has none.
struct Call {
  // Shared, so every copy of the Call answers the same invocation, and its rule of a single answer
  // holds across the copies.
  std::shared_ptr<Invocation> invocation;
  platform::Env& env;
  TaskPool& tasks;
  ShellControl* shell;
  std::string download_root_pem;
  SavedInstaller* installer;
  // For a command run in place this stays a default token, which never reports a stop;
  // dispatch_command sets it for a task.
  std::stop_token stop;

  // Once, from any thread.
  void answer(Answer a) const {
    if (a.ok) {
      invocation->resolve(std::move(a.json));
    } else {
      invocation->reject(std::move(a.json));
    }
  }
};

// Where a command runs: inside dispatch_command, or in a task of the pool that answers from its
// worker.
enum class Runs { here, as_task };

// The handler is type-erased, so commands with different argument lists fit into one table.
struct CommandRow {
  std::string_view name;
  Runs runs;
  // Reads the arguments, then runs the body, which answers.
  std::function<void(const Call&)> handler;
};

// A row whose body is given the call and the arguments read by `kinds`, in their order; the
// first refused argument answers in the body's place.
template <typename... Kinds, typename Body>
CommandRow command(std::string_view name, Runs runs, std::tuple<Kinds...> kinds, Body body) {
  // The closure owns the kinds and the body, because the row outlives this function. The name is
  // only a view, so it must be a string literal or something else that lasts as long as the table.
  return {name, runs, [name, kinds, body](const Call& call) {
            std::string refusal;
            auto args = read_arguments(call.invocation->arguments(), name, refusal, kinds);
            if (!args) return call.answer({false, json_string(refusal)});
            // The read values are moved into the body, whose parameters must match the kinds in
            // number, order and type; the wrong number does not compile.
            std::apply([&](auto&&... a) { body(call, std::move(a)...); }, std::move(*args));
          }};
}

constexpr std::tuple<> no_arguments;

// The two downloads differ only in their last argument and in where the file is kept.
template <auto Download>
void download(const Call& call, std::string url, std::string sha256, std::string last) {
  DownloadEnv env = system_download_env(call.env);
  env.extra_root_pem = call.download_root_pem;
  // The task's own token, so that a stop asked of the pool can be seen by the download under way.
  env.stop = call.stop;
  env.installer = call.installer;
  call.answer(text_or_failure(Download(url, sha256, last, env)));
}

const std::vector<CommandRow>& command_table() {
  using R = Runs;
  // Built on the first lookup, which the language makes safe between threads, and not changed
  // afterwards. Pointers to rows therefore stay valid, and a task can hold one.
  static const std::vector<CommandRow> rows = {
      // The tunnel, through the service's pipe.
      command("vpn_status", R::here, no_arguments,
              [](const Call& c) { c.answer(status_answer(request_status(system_pipe_transport(c.env)))); }),
      command("vpn_connect", R::here,
              std::tuple{Text{"subscription"}, Text{"country"}, Boolean{"proxyOnly"}, TextList{"bypassApps"},
                         TextList{"sites"}, Boolean{"onlyListed"}},
              [](const Call& c, std::string subscription, std::string country, bool proxy_only,
                 std::vector<std::string> bypass_apps, std::vector<std::string> sites, bool only_listed) {
                // The callback that logs lines holds the Call by reference, so it is good only
                // while request_connect runs.
                c.answer(status_answer(request_connect(subscription, country, proxy_only, bypass_apps, sites,
                                                       only_listed, system_pipe_transport(c.env),
                                                       [&c](const std::string& line) { append_log_line(c.env, line); })));
              }),
      command("vpn_disconnect", R::here, no_arguments,
              [](const Call& c) { c.answer(status_answer(request_disconnect(system_pipe_transport(c.env)))); }),
      // The person's Internet Settings.
      command("set_system_proxy", R::here, std::tuple{Port{"port"}},
              [](const Call& c, uint16_t port) {
                // The service names its core's process over the pipe it is believed on.
                Result<SavedProxy> saved = set_system_proxy(
                    c.env, port, [&c, port] { return request_proxy_core_pid(port, system_pipe_transport(c.env)); });
                // The saved settings go to the page and are not kept here; the page has to hand
                // them back to restore_system_proxy as `saved`.
                c.answer(saved ? success(saved_proxy_json(*saved)) : failure(saved.error()));
              }),
      command("restore_system_proxy", R::here, std::tuple{SavedProxyArg{"saved"}},
              [](const Call& c, SavedProxy saved) { c.answer(null_or_failure(restore_system_proxy(c.env, saved))); }),
      command("list_processes", R::here, no_arguments,
              [](const Call& c) { c.answer(success(to_json(list_processes(c.env.processes())).dump())); }),
      // The device and the program's own files.
      command("device_id", R::here, no_arguments, [](const Call& c) { c.answer(text_or_failure(device_id(c.env))); }),
      command("device_token", R::here, no_arguments,
              [](const Call& c) {
                Result<std::optional<std::string>> token = device_token(c.env);
                // A missing token is not a failure: the page gets a refusal for an error, null
                // when there is no token, and otherwise the token as a string.
                if (!token) return c.answer(failure(token.error()));
                c.answer(success(*token ? json_string(**token) : "null"));
              }),
      command("remember_device", R::here, std::tuple{OptionalText{"token"}, OptionalText{"email"}},
              [](const Call& c, std::optional<std::string> token, std::optional<std::string> email) {
                c.answer(null_or_failure(remember_device(c.env, std::move(token), std::move(email))));
              }),
      command("log_line", R::here, std::tuple{Text{"line"}},
              [](const Call& c, std::string line) {
                append_log_line(c.env, line);
                // append_log_line reports nothing, so this success says only that the argument was
                // read, not that the line was written.
                c.answer(success("null"));
              }),
      command("autostart_enabled", R::here, no_arguments,
              [](const Call& c) {
                Result<bool> on = autostart_enabled_impl(c.env);
                c.answer(on ? success(*on ? "true" : "false") : failure(on.error()));
              }),
      command("set_autostart", R::here, std::tuple{Boolean{"on"}},
              [](const Call& c, bool on) { c.answer(null_or_failure(set_autostart_impl(c.env, on))); }),
      // The probes are tasks of the same pool; none waits for them: the last one answers.
      command("ping_nodes", R::as_task, std::tuple{PingTargets{"targets"}},
              [](const Call& c, std::vector<PingTarget> targets) {
                // The task returns as soon as the probes are started. The completion therefore
                // captures the Call by value, stop token and invocation included; a reference
                // would dangle when the results arrive.
                start_ping_nodes(c.env, std::move(targets), c.tasks, [c](std::vector<PingResult> results) {
                  c.answer(
                      success(to_json(results).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
                });
              }),
      // Updates: fetched here, checked and swapped in by the installer or the service.
      command("download_update", R::as_task, std::tuple{Text{"url"}, Text{"sha256"}, Text{"version"}},
              download<download_update>),
      command("download_update_part", R::as_task, std::tuple{Text{"url"}, Text{"sha256"}, Text{"name"}},
              download<download_update_part>),
      command("launch_update", R::here, std::tuple{Text{"path"}},
              [](const Call& c, std::string path) {
                // The host may pass no installer. An empty one then stands in, so launch_update
                // has an object to refer to in either case.
                static const SavedInstaller nothing_kept;
                c.answer(null_or_failure(launch_update(c.env, c.installer ? *c.installer : nothing_kept, path)));
              }),
      command("install_update", R::here,
              std::tuple{Text{"version"}, Text{"appPath"}, Text{"appSha256"}, Text{"servicePath"},
                         Text{"serviceSha256"}},
              [](const Call& c, std::string version, std::string app_path, std::string app_sha256,
                 std::string service_path, std::string service_sha256) {
                // Five strings in a row: a swap between the kinds, the body's parameters and this
                // call would still compile, so the three orders must be changed together.
                c.answer(status_answer(request_update(version, app_path, app_sha256, service_path, service_sha256,
                                                      system_pipe_transport(c.env))));
              }),
      command("install_service", R::here, no_arguments,
              [](const Call& c) { c.answer(null_or_failure(install_service(c.env))); }),
      command("app_version", R::here, no_arguments, [](const Call& c) { c.answer(success(json_string(APP_VERSION))); }),
      // The shell itself. The hide is done on the shell's main loop, which answers.
      command("hide_window", R::here, no_arguments,
              [](const Call& c) {
                const std::optional<std::string>& window = c.invocation->window();
                // The window is optional in an Invocation, and without its label there is nothing
                // to hide, so the call is refused before the shell is asked.
                if (!window) {
                  return c.answer({false, json_string("command hide_window: the calling window is unknown")});
                }
                // The shell pointer is used now, while dispatch_command is still running. The copy
                // in the callback may answer later but must not touch c.shell, whose object may be
                // gone.
                c.shell->hide_window(*window, [c](mirvel::Status hidden) {
                  c.answer(hidden ? success("null") : Answer{false, json_string(hidden.error().joined())});
                });
              }),
      command("quit_app", R::here, no_arguments,
              [](const Call& c) {
                c.shell->request_exit(0);
                c.answer(success("null"));
              }),
  };
  return rows;
}

// Exact, case-sensitive names.
const CommandRow* find_command(std::string_view name) {
  // The first match wins, so a second row with the same name would never run.
  for (const CommandRow& row : command_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// False means the name is no command: the invocation, taken by value, is then dropped without an
// answer. A caller that needs it back asks is_command first, as CommandBridge does. True means the
// call was taken, though its answer may still be to come.
bool dispatch_command(Invocation inv, CommandHost& host) {
  const CommandRow* row = find_command(inv.command());
  if (!row) return false;
  Call call{std::make_shared<Invocation>(std::move(inv)), host.env, host.tasks, &host.shell,
            host.download_root_pem, host.installer, {}};
  if (row->runs == Runs::here) {
    row->handler(call);
    return true;
  }
  // A command that needs the shell must therefore be Runs::here; in a task the pointer is null.
  call.shell = nullptr;
  // A second owner, taken before the Call moves into the task, so that the invocation can still be
  // answered if the pool refuses it.
  std::shared_ptr<Invocation> owned = call.invocation;
  // The lambda is mutable because it puts the worker's stop token into its own Call before the
  // handler sees it.
  bool started = host.tasks.spawn([row, call = std::move(call)](std::stop_token stop) mutable {
    call.stop = stop;
    row->handler(call);
  });
  // When the task was not started no handler will answer, so the refusal is sent from here and the
  // page is not left waiting. The result is still true, because the name was a command.
  if (!started) owned->reject(json_string("command " + owned->command() + ": cannot start a task"));
  return true;
}

}  // namespace mirvel::desktop
