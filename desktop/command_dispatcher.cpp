#include "desktop/command_dispatcher.h"

#include <cassert>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_messages.h"
#include "desktop/app_log.h"
#include "desktop/autostart.h"
#include "desktop/device_identity.h"
#include "desktop/latency_probe.h"
#include "desktop/process_list.h"
#include "desktop/service_client.h"
#include "desktop/system_proxy.h"
#include "desktop/update_download.h"

namespace mirvel::desktop {

Invocation::Invocation(std::string command, json::Document arguments, std::optional<std::string> window, Reply reply)
    : command_(std::move(command)), arguments_(std::move(arguments)), window_(std::move(window)), reply_(std::move(reply)) {}

void Invocation::answer(Answer a) {
  assert(!answered_ && "an invocation is answered once");
  if (answered_) return;
  answered_ = true;
  if (reply_) reply_(std::move(a));
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

enum class Command {
  vpn_status, vpn_connect, vpn_disconnect, install_update, set_system_proxy, restore_system_proxy,
  list_processes, device_id, device_token, remember_device, log_line, autostart_enabled, set_autostart,
  ping_nodes, download_update, download_update_part, launch_update, install_service, app_version,
  hide_window, quit_app,
};

// Exact, case-sensitive names, looked up among the candidates of the name's length.
std::optional<Command> find_command(std::string_view name) {
  using C = Command;
  auto pick = [name](std::initializer_list<std::pair<std::string_view, C>> candidates) -> std::optional<C> {
    for (const auto& [n, c] : candidates) {
      if (n == name) return c;
    }
    return std::nullopt;
  };
  switch (name.size()) {
    case 8: return pick({{"quit_app", C::quit_app}, {"log_line", C::log_line}});
    case 9: return pick({{"device_id", C::device_id}});
    case 10: return pick({{"vpn_status", C::vpn_status}, {"ping_nodes", C::ping_nodes}});
    case 11: return pick({{"vpn_connect", C::vpn_connect}, {"app_version", C::app_version}, {"hide_window", C::hide_window}});
    case 12: return pick({{"device_token", C::device_token}});
    case 13: return pick({{"set_autostart", C::set_autostart}, {"launch_update", C::launch_update}});
    case 14:
      return pick({{"vpn_disconnect", C::vpn_disconnect}, {"install_update", C::install_update},
                   {"list_processes", C::list_processes}});
    case 15:
      return pick({{"remember_device", C::remember_device}, {"install_service", C::install_service},
                   {"download_update", C::download_update}});
    case 16: return pick({{"set_system_proxy", C::set_system_proxy}});
    case 17: return pick({{"autostart_enabled", C::autostart_enabled}});
    case 20:
      return pick({{"download_update_part", C::download_update_part}, {"restore_system_proxy", C::restore_system_proxy}});
    default: return std::nullopt;
  }
}

// ---- Argument kinds. Each reads one present value, or gives the reader's description of the
// fault. `missing_ok` kinds accept an absent key.

using Fault = std::optional<std::string>;

Fault read_port(const json::Value& v, uint16_t& out) {
  if (v.kind() == json::Kind::UInt && v.as_uint() <= 65535) {
    out = static_cast<uint16_t>(v.as_uint());
    return std::nullopt;
  }
  if (v.is_integer()) return json::invalid_value(json::describe(v), "u16");
  return json::invalid_type(v, "u16");
}

Fault read_string(const json::Value& v, std::string& out) {
  if (!v.is_string()) return json::invalid_type(v, "a string");
  out = std::string(v.as_string());
  return std::nullopt;
}

struct Text {
  using type = std::string;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out) { return read_string(v, out); }
};

struct OptionalText {
  using type = std::optional<std::string>;
  std::string_view key;
  static constexpr bool missing_ok = true;
  static Fault read(const json::Value& v, type& out) {
    if (v.is_null()) return std::nullopt;
    std::string s;
    if (Fault f = read_string(v, s)) return f;
    out = std::move(s);
    return std::nullopt;
  }
};

struct Boolean {
  using type = bool;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out) {
    if (!v.is_bool()) return json::invalid_type(v, "a boolean");
    out = v.as_bool();
    return std::nullopt;
  }
};

struct Port {
  using type = uint16_t;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out) { return read_port(v, out); }
};

struct TextList {
  using type = std::vector<std::string>;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    for (const json::Value& item : v.items()) {
      std::string s;
      if (Fault f = read_string(item, s)) return f;
      out.push_back(std::move(s));
    }
    return std::nullopt;
  }
};

// An object {"enable", "server", "bypass"} or the array of the three.
struct SavedProxyArg {
  using type = SavedProxy;
  std::string_view key;
  static constexpr bool missing_ok = false;

  static Fault read_enable(const json::Value& v, uint32_t& out) {
    if (v.kind() == json::Kind::UInt && v.as_uint() <= UINT32_MAX) {
      out = static_cast<uint32_t>(v.as_uint());
      return std::nullopt;
    }
    if (v.is_integer()) return json::invalid_value(json::describe(v), "u32");
    return json::invalid_type(v, "u32");
  }

  static Fault read(const json::Value& v, type& out) {
    if (v.is_array()) {
      auto items = v.items();
      if (items.size() != 3) return json::invalid_length(items.size(), "struct SavedProxy with 3 elements");
      if (Fault f = read_enable(items[0], out.enable)) return f;
      if (Fault f = read_string(items[1], out.server)) return f;
      return read_string(items[2], out.bypass);
    }
    if (!v.is_object()) return json::invalid_type(v, "struct SavedProxy");
    const json::Value* fields[3] = {nullptr, nullptr, nullptr};
    constexpr std::string_view names[3] = {"enable", "server", "bypass"};
    for (const json::Member& m : v.members()) {
      for (size_t i = 0; i < 3; ++i) {
        if (m.key != names[i]) continue;
        if (fields[i]) return json::duplicate_field(names[i]);
        fields[i] = &m.value;
      }
    }
    for (size_t i = 0; i < 3; ++i) {
      if (!fields[i]) return json::missing_field(names[i]);
    }
    if (Fault f = read_enable(*fields[0], out.enable)) return f;
    if (Fault f = read_string(*fields[1], out.server)) return f;
    return read_string(*fields[2], out.bypass);
  }
};

// [[address, port], ...]
struct PingTargets {
  using type = std::vector<PingTarget>;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out) {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    for (const json::Value& item : v.items()) {
      if (!item.is_array()) return json::invalid_type(item, "a tuple of size 2");
      auto pair = item.items();
      if (pair.size() != 2) return json::invalid_length(pair.size(), "a tuple of size 2");
      PingTarget t;
      if (Fault f = read_string(pair[0], t.address)) return f;
      if (Fault f = read_port(pair[1], t.port)) return f;
      out.push_back(std::move(t));
    }
    return std::nullopt;
  }
};

// The shell's refusal of an argument.
std::string refusal(std::string_view command, std::string_view key, std::string_view fault) {
  std::string m = "command ";
  m += command;
  m += ": argument `";
  m += key;
  m += "`: ";
  m += fault;
  return m;
}

// The value of `key` in the arguments object; a repeated key gives its last value, as a map
// would keep it.
const json::Value* find_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* found = nullptr;
  if (!arguments.is_object()) return nullptr;
  for (const json::Member& m : arguments.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

template <typename Kind>
bool read_one(const Invocation& inv, std::optional<Answer>& refused, const Kind& kind, typename Kind::type& out) {
  const json::Value& arguments = inv.arguments();
  Fault fault;
  if (!arguments.is_object()) {
    fault = json::invalid_type(arguments, "a map");
  } else if (const json::Value* v = find_argument(arguments, kind.key)) {
    fault = Kind::read(*v, out);
  } else if (!Kind::missing_ok) {
    fault = "missing required key `" + std::string(kind.key) + "`";
  }
  if (!fault) return true;
  refused = Answer{false, json_string(refusal(inv.command(), kind.key, *fault))};
  return false;
}

// Reads the arguments in the order given; the first refusal ends the reading and is kept in
// `refused`.
template <typename... Kinds>
std::optional<std::tuple<typename Kinds::type...>> read_args(const Invocation& inv, std::optional<Answer>& refused,
                                                             const Kinds&... kinds) {
  std::tuple<typename Kinds::type...> values;
  bool ok = std::apply([&](auto&... out) { return (read_one(inv, refused, kinds, out) && ...); }, values);
  if (!ok) return std::nullopt;
  return values;
}

Answer success(std::string json) { return {true, std::move(json)}; }
Answer failure(const mirvel::Error& e) { return {false, json_string(e.outermost())}; }
Answer null_or_failure(const mirvel::Status& s) { return s ? success("null") : failure(s.error()); }
Answer text_or_failure(const Result<std::string>& r) { return r ? success(json_string(*r)) : failure(r.error()); }

void answer(Invocation& inv, Answer a) {
  if (a.ok) {
    inv.resolve(std::move(a.json));
  } else {
    inv.reject(std::move(a.json));
  }
}

// Reads the arguments, runs the body with them and answers.
template <typename Body, typename... Kinds>
void run(Invocation& inv, Body body, const Kinds&... kinds) {
  std::optional<Answer> refused;
  auto args = read_args(inv, refused, kinds...);
  answer(inv, args ? std::apply(body, std::move(*args)) : std::move(*refused));
}

// Reads the arguments inside a new task and hands them to `body`, which is given a function that
// answers, once, from whichever thread the body ends on. Returns at once.
template <typename Body, typename... Kinds>
void run_as_task(Invocation inv, CommandHost& host, Body body, Kinds... kinds) {
  auto owned = std::make_shared<Invocation>(std::move(inv));
  TaskPool& tasks = host.tasks;
  bool started = tasks.spawn([owned, &tasks, body, kinds...](std::stop_token stop) {
    auto reply = [owned](Answer a) { answer(*owned, std::move(a)); };
    std::optional<Answer> refused;
    auto args = read_args(*owned, refused, kinds...);
    if (!args) {
      reply(std::move(*refused));
      return;
    }
    std::apply([&](auto&&... a) { body(std::move(a)..., tasks, stop, reply); }, std::move(*args));
  });
  if (!started) owned->reject(json_string("command " + owned->command() + ": cannot start a task"));
}

Answer status_answer(const TunnelStatus& status) { return success(respond_status(status)); }

}  // namespace

bool is_command(std::string_view name) { return find_command(name).has_value(); }

bool dispatch_command(Invocation inv, CommandHost& host) {
  ShellControl& shell = host.shell;
  platform::Env& env = host.env;
  std::optional<Command> command = find_command(inv.command());
  if (!command) return false;

  switch (*command) {
    case Command::vpn_status:
      answer(inv, status_answer(request_status(system_pipe_transport(env))));
      break;
    case Command::vpn_disconnect:
      answer(inv, status_answer(request_disconnect(system_pipe_transport(env))));
      break;
    case Command::vpn_connect:
      run(
          inv,
          [&env](std::string subscription, std::string country, bool proxy_only, std::vector<std::string> bypass_apps,
                 std::vector<std::string> sites, bool only_listed) {
            return status_answer(request_connect(subscription, country, proxy_only, bypass_apps, sites, only_listed,
                                                 system_pipe_transport(env)));
          },
          Text{"subscription"}, Text{"country"}, Boolean{"proxyOnly"}, TextList{"bypassApps"}, TextList{"sites"},
          Boolean{"onlyListed"});
      break;
    case Command::install_update:
      run(
          inv,
          [&env](std::string version, std::string app_path, std::string app_sha256, std::string service_path,
                 std::string service_sha256) {
            return status_answer(request_update(version, app_path, app_sha256, service_path, service_sha256,
                                                system_pipe_transport(env)));
          },
          Text{"version"}, Text{"appPath"}, Text{"appSha256"}, Text{"servicePath"}, Text{"serviceSha256"});
      break;
    case Command::set_system_proxy:
      run(
          inv,
          [&env](uint16_t port) {
            Result<SavedProxy> saved = set_system_proxy(env, port);
            return saved ? success(saved_proxy_json(*saved)) : failure(saved.error());
          },
          Port{"port"});
      break;
    case Command::restore_system_proxy:
      run(
          inv, [&env](SavedProxy saved) { return null_or_failure(restore_system_proxy(env, saved)); },
          SavedProxyArg{"saved"});
      break;
    case Command::list_processes:
      answer(inv, success(to_json(list_processes(env.processes())).dump()));
      break;
    case Command::device_id:
      answer(inv, text_or_failure(device_id(env)));
      break;
    case Command::device_token: {
      Result<std::optional<std::string>> token = device_token(env);
      if (!token) {
        answer(inv, failure(token.error()));
      } else {
        answer(inv, success(*token ? json_string(**token) : "null"));
      }
      break;
    }
    case Command::remember_device:
      run(
          inv,
          [&env](std::optional<std::string> token, std::optional<std::string> email) {
            return null_or_failure(remember_device(env, std::move(token), std::move(email)));
          },
          OptionalText{"token"}, OptionalText{"email"});
      break;
    case Command::log_line:
      run(
          inv,
          [&env](std::string line) {
            append_log_line(env, line);
            return success("null");
          },
          Text{"line"});
      break;
    case Command::autostart_enabled: {
      Result<bool> on = autostart_enabled_impl(env);
      answer(inv, on ? success(*on ? "true" : "false") : failure(on.error()));
      break;
    }
    case Command::set_autostart:
      run(inv, [&env](bool on) { return null_or_failure(set_autostart_impl(env, on)); }, Boolean{"on"});
      break;
    case Command::ping_nodes:
      // The probes are tasks of the same pool; none waits for them: the last one answers.
      run_as_task(
          std::move(inv), host,
          [&env](std::vector<PingTarget> targets, TaskPool& tasks, std::stop_token, auto reply) {
            start_ping_nodes(env, std::move(targets), tasks, [reply](std::vector<PingResult> results) {
              reply(success(to_json(results).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
            });
          },
          PingTargets{"targets"});
      break;
    case Command::download_update:
      run_as_task(
          std::move(inv), host,
          [&env, root = host.download_root_pem](std::string url, std::string sha256, std::string version, TaskPool&,
                                                std::stop_token stop, auto reply) {
            DownloadEnv download = system_download_env(env);
            download.extra_root_pem = root;
            download.stop = stop;
            reply(text_or_failure(download_update(url, sha256, version, download)));
          },
          Text{"url"}, Text{"sha256"}, Text{"version"});
      break;
    case Command::download_update_part:
      run_as_task(
          std::move(inv), host,
          [&env, root = host.download_root_pem](std::string url, std::string sha256, std::string name, TaskPool&,
                                                std::stop_token stop, auto reply) {
            DownloadEnv download = system_download_env(env);
            download.extra_root_pem = root;
            download.stop = stop;
            reply(text_or_failure(download_update_part(url, sha256, name, download)));
          },
          Text{"url"}, Text{"sha256"}, Text{"name"});
      break;
    case Command::launch_update:
      run(inv, [&env](std::string path) { return null_or_failure(launch_update(env, path)); }, Text{"path"});
      break;
    case Command::install_service:
      answer(inv, null_or_failure(install_service(env)));
      break;
    case Command::app_version:
      answer(inv, success(json_string(APP_VERSION)));
      break;
    case Command::hide_window: {
      if (!inv.window()) {
        inv.reject(json_string("command hide_window: the calling window is unknown"));
        break;
      }
      auto owned = std::make_shared<Invocation>(std::move(inv));
      shell.hide_window(*owned->window(), [owned](mirvel::Status hidden) {
        answer(*owned, hidden ? success("null") : Answer{false, json_string(hidden.error().joined())});
      });
      break;
    }
    case Command::quit_app:
      shell.request_exit(0);
      answer(inv, success("null"));
      break;
  }
  return true;
}

}  // namespace mirvel::desktop
