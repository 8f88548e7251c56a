#pragma once
// The system proxy in proxy-only mode: the current user's Internet Settings (ProxyEnable,
// ProxyServer, ProxyOverride) and the six user proxy variables under Environment are pointed at
// the local HTTP proxy on 127.0.0.1, what was there before is kept in the stash
// proxy-before.json in the per-user data folder, and put back by a restore or, after a run that
// ended without one, at the next start. Every step is logged to app.log with lines beginning
// "прокси Windows".
//
// No threads or locks of its own; the calls block their thread (the port probe up to about 2 s).
// Nothing guards two overlapping calls.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/env.h"

namespace mirvel::desktop {

inline constexpr std::array<std::string_view, 6> USER_PROXY_VARIABLES = {
    "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"};
inline constexpr std::array<std::string_view, 6> PROCESS_PROXY_VARIABLES = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};
inline constexpr std::string_view NO_PROXY_TEXT =
    "localhost,127.0.0.1,::1,10.,172.16.,192.168.,100.64.";
inline constexpr std::string_view PROXY_OVERRIDE_TEXT =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;100.64.*;<local>";
inline constexpr uint16_t SCRUB_PORTS[] = {10808, 10809};

// The Internet Settings as the page keeps them between set and restore.
struct SavedProxy {
  uint32_t enable = 0;
  std::string server;
  std::string bypass;
  bool operator==(const SavedProxy&) const = default;
};

// Variables in the order of USER_PROXY_VARIABLES; nullopt for one that did not exist.
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Saved {
  SavedProxy proxy;
  EnvList env;  // empty when the Environment key could not be read
  bool operator==(const Saved&) const = default;
};

// proxy-before.json.
struct Stash {
  uint16_t port = 0;
  Saved saved;
  // Internet Settings values ("ProxyEnable", "ProxyServer", "ProxyOverride") that did not exist
  // before the first set: a restore to their empty form deletes them rather than writing them.
  std::vector<std::string> absent = {};
  bool operator==(const Stash&) const = default;
};

// Asks the service which process runs its proxy core on the port (pipe_status.h "proxy_pid");
// none when the service names none or cannot be asked.
using ProxyCoreQuery = std::function<std::optional<std::uint32_t>()>;

// Points the settings and variables at 127.0.0.1:port and answers what was there before (the
// stash's settings when the stash already holds this port). Fails, with the Russian text the
// page shows, when the port does not answer five probes through env's network, each followed by
// a pause on env's clock (nothing changed), when its listener is not the service's core
// (is_service_core_listener, with the process `ask_service` names, asked once more when the
// listener's holder is another: a restart of the core may have raced the answer) or cannot be told
// (nothing changed), when the Internet Settings cannot be read or the stash
// that keeps them cannot be written (nothing changed), or when the Internet Settings cannot be
// written (variables and stash stay).
Result<Saved> set_system_proxy_impl(platform::Env& env, uint16_t port, const ProxyCoreQuery& ask_service = {});

// Puts back what the stash holds, the Internet Settings, then the variables, and deletes the
// stash; `saved` (what the set answered) is only compared with it, and a difference is logged:
// nothing but what this program stashed itself reaches the settings. Without a stash nothing is
// changed. Fails with "нет доступа к настройкам прокси" when the Internet Settings cannot be
// written, and then changes nothing.
Status restore_system_proxy_impl(platform::Env& env, const Saved& saved);

// Start-up, in this order, before any thread exists.
// Removes PROCESS_PROXY_VARIABLES from the process's own environment; ends the program with
// status 101 when the system refuses.
void clear_process_proxy_env();
// Makes an existing data folder private to the person (mode 0700). Puts back what a stash says
// when the settings or variables still point at its port, then deletes the stash; an
// unparsable stash is only deleted. Never fails, logs nothing.
void recover_proxy_at_start(platform::Env& env);
// Deletes the six user variables when they still point at 10808 or 10809 without a stash.
void scrub_proxy_env_at_start(platform::Env& env);

// The parts the operations above are made of.
// Saved::env left empty; nullopt when the key does not open.
std::optional<Saved> read_internet_settings(platform::Env& env);
bool env_points_at_port(platform::Env& env, uint16_t port);
// A value writes, nullopt deletes; then a broadcast.
void apply_env_list(platform::Env& env, const EnvList& variables);
std::optional<std::filesystem::path> stash_path(platform::Env& env);
std::optional<Stash> load_stash(platform::Env& env);
std::optional<Stash> parse_stash(std::string_view text);
std::string stash_json(const Stash& stash);  // compact, keys in declaration order

// Command bodies: the page sees only the SavedProxy part, and its restore puts back the stash.
Result<SavedProxy> set_system_proxy(platform::Env& env, uint16_t port, const ProxyCoreQuery& ask_service = {});
Status restore_system_proxy(platform::Env& env, const SavedProxy& saved);

// {"enable":…,"server":"…","bypass":"…"}, compact, in that order.
std::string saved_proxy_json(const SavedProxy& saved);

// The proxy URL for a request to `host` under the person's Internet Settings (ProxyServer is
// "host:port" or "http=...;https=...", ProxyOverride ";"-separated host patterns), "" for a direct connection: the "https=" entry of the
// server text (the whole text when it names no protocol), unless the proxy is off or `host`
// matches a bypass pattern ("*" wildcards, letter case ignored; "<local>" is any host without a
// dot).
std::string proxy_for_host(const SavedProxy& settings, std::string_view host);

// The person's Internet Settings in `env`'s registry as they stand now; no proxy when they
// cannot be read.
SavedProxy current_proxy_settings(platform::Env& env);

// proxy_for_host under the current Internet Settings: the proxy the page's HTTP requests take,
// asked as each one starts.
std::string system_proxy_for_host(platform::Env& env, std::string_view host);

}  // namespace mirvel::desktop
