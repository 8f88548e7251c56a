/*
 * Points the user's Windows proxy settings and proxy environment variables at a local port, and
 * puts the earlier ones back. The state that ties it together is the stash, a JSON file in the
 * data folder with the port, the earlier values and the names of those that did not exist. A set
 * writes it before changing anything, a restore takes its values from it and deletes it last, and
 * a start that still finds one finishes the restore after a crash. proxy_for_host works on
 * settings alone and tells which proxy a given host would get.
 */
#include "desktop/system_proxy.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <nlohmann/json.hpp>

#include "core/ascii_text.h"
#include "core/json_messages.h"
#include "desktop/app_log.h"
#include "desktop/device_identity.h"
#include "desktop/record_json.h"
#include "desktop/service_identity.h"
#include "platform/current_process.h"
#include "platform/network.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace mirvel::desktop {

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr std::string_view kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kEnvironment = "Environment";
constexpr uint32_t kForReading = kKeyRead;
constexpr uint32_t kForWriting = kKeyRead | kKeyWrite;
// A dead port costs at most about two seconds: five tries, each up to 200 ms of probing and 200 ms
// of pause.
constexpr int kProbeTries = 5;
constexpr std::chrono::milliseconds kProbeTimeout{200};
constexpr std::chrono::milliseconds kProbePause{200};
constexpr uint32_t kBroadcastTimeoutMs = 2000;

std::string needle(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::optional<RegistryKey> open_key(Env& env, std::string_view path, uint32_t access) {
  RegistryKey key;
  if (env.registry().open_key(RegistryHive::current_user, path, access, &key) != kErrorSuccess) {
    return std::nullopt;
  }
  return key;
}

// The whole value, however long: its size is asked first, and asked again should it grow
// between the two calls.
std::optional<std::vector<uint8_t>> read_value_bytes(const RegistryKey& key, std::string_view name) {
  // Only kErrorMoreData, a value that grew after its size was asked, leads to another round; after
  // four rounds the value counts as unreadable.
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t size = 0;
    if (key.query_value(name, nullptr, nullptr, &size) != kErrorSuccess) return std::nullopt;
    std::vector<uint8_t> data(size);
    uint32_t got = size;
    uint32_t status = key.query_value(name, nullptr, data.data(), &got);
    if (status == kErrorSuccess) {
      // The value may also have shrunk since its size was asked, so the buffer is cut to what was
      // really read.
      data.resize(got);
      return data;
    }
    if (status != kErrorMoreData) return std::nullopt;
  }
  return std::nullopt;
}

// A missing value and an empty one both come out as "" here. Where the difference matters,
// absent_internet_values records it separately.
std::string read_registry_string(const RegistryKey& key, std::string_view name) {
  auto data = read_value_bytes(key, name);
  return data ? reg_sz_text(*data) : std::string();
}

// Unlike read_registry_string, this keeps a missing variable (nullopt) apart from an empty one,
// because apply_env_list deletes the first and writes the second.
std::optional<std::string> read_environment_string(const RegistryKey& key, std::string_view name) {
  auto data = read_value_bytes(key, name);
  if (!data) return std::nullopt;
  return reg_sz_text(*data);
}

uint32_t read_proxy_enable(const RegistryKey& key) {
  uint8_t b[4] = {0, 0, 0, 0};
  uint32_t size = sizeof b;
  if (key.query_value("ProxyEnable", nullptr, b, &size) != kErrorSuccess) return 0;
  // The bytes are stored lowest first, so 01 00 00 00 reads as 1. write_proxy_enable splits the
  // number in the same order.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void write_registry_string(RegistryKey& key, std::string_view name, std::string_view text) {
  (void)key.set_value(name, kRegSz, reg_sz_data(text));
}

void write_proxy_enable(RegistryKey& key, uint32_t enable) {
  uint8_t b[4] = {static_cast<uint8_t>(enable), static_cast<uint8_t>(enable >> 8),
                  static_cast<uint8_t>(enable >> 16), static_cast<uint8_t>(enable >> 24)};
  (void)key.set_value("ProxyEnable", kRegDword, b);
}

constexpr std::array<std::string_view, 3> kInternetValues = {"ProxyEnable", "ProxyServer", "ProxyOverride"};

// Which of the Internet Settings values do not exist; one that is there but cannot be read counts
// as present, so a restore never deletes what it only failed to read.
std::vector<std::string> absent_internet_values(Env& env) {
  std::vector<std::string> absent;
  auto key = open_key(env, kInternetSettings, kForReading);
  // A key that does not open gives an empty list, so a later restore writes values and deletes
  // none.
  if (!key) return absent;
  for (std::string_view name : kInternetValues) {
    uint32_t size = 0;
    if (key->query_value(name, nullptr, nullptr, &size) == kErrorFileNotFound) absent.emplace_back(name);
  }
  key->close();
  return absent;
}

// `absent` names the values that did not exist before the first set: one whose saved form is
// empty is deleted, so the person's settings come back without a value they never had.
void write_internet_settings(RegistryKey& key, const SavedProxy& p, const std::vector<std::string>& absent = {}) {
  // Both conditions are needed. With "ProxyServer" in the list and an empty saved server the value
  // is deleted; with an empty server but no such name in the list, an empty string is written, as
  // there was one before. Without a list everything is written.
  auto gone = [&absent](std::string_view name, bool empty) {
    return empty && std::find(absent.begin(), absent.end(), name) != absent.end();
  };
  if (gone("ProxyServer", p.server.empty())) {
    (void)key.delete_value("ProxyServer");
  } else {
    write_registry_string(key, "ProxyServer", p.server);
  }
  if (gone("ProxyOverride", p.bypass.empty())) {
    (void)key.delete_value("ProxyOverride");
  } else {
    write_registry_string(key, "ProxyOverride", p.bypass);
  }
  // The switch comes last, so the server and the bypass list are already in place when the proxy
  // is turned on.
  if (gone("ProxyEnable", p.enable == 0)) {
    (void)key.delete_value("ProxyEnable");
  } else {
    write_proxy_enable(key, p.enable);
  }
}

// Programs that use WinINet hold the settings in memory; without these two calls, running ones
// could go on with the old proxy after the registry has changed.
void notify_internet_settings(Env& env) {
  (void)env.registry().internet_set_option(kInternetOptionSettingsChanged);
  (void)env.registry().internet_set_option(kInternetOptionRefresh);
}

// Running programs learn of changed user variables only from this message. A hung window is given
// up on, and the wait is bounded by the time-out.
void broadcast_environment_change(Env& env) {
  (void)env.registry().broadcast_setting_change("Environment", kSmtoAbortIfHung, kBroadcastTimeoutMs);
}

EnvList read_proxy_variables(const RegistryKey& key) {
  EnvList env;
  // Every name gets an entry, a missing variable with nullopt, so that a restore knows to delete
  // it again.
  for (std::string_view name : USER_PROXY_VARIABLES) {
    env.emplace_back(std::string(name), read_environment_string(key, name));
  }
  return env;
}

void delete_stash(Env& env) {
  if (auto path = stash_path(env)) (void)env.files().remove_file(*path);
}

// Written whole through a temporary file, so a crash mid-write cannot leave half a stash that
// the next start would have to throw away with the settings it held.
Status write_stash(Env& env, const Stash& stash) {
  auto path = stash_path(env);
  // Without a stash neither a restore nor the next start could put the settings back.
  if (!path) return Error("нет папки данных для заначки");
  // The folder is made, and made private, before the file is written into it, since the stash
  // holds the person's own settings.
  if (Status dir = env.files().ensure_private_dir(path->parent_path()); !dir) return dir;
  return replace_file(env.files(), *path, stash_json(stash), FileAccess::owner_only);
}

// The ProxyServer value as the log line shows it: Some("…") with quotes, backslashes and
// control characters escaped, or None.
std::string debug_form(const std::optional<std::string>& text) {
  return text ? "Some(" + json::quoted_text(*text) + ")" : "None";
}

bool probe_port(Env& env, uint16_t port) {
  for (int i = 0; i < kProbeTries; ++i) {
    if (probe_loopback_port(env.network(), port, kProbeTimeout)) return true;
    env.clock().sleep_for(kProbePause);
  }
  return false;
}

// Whether the listener on the port is the service's proxy core: whoever else holds it would see
// every request of the person's.
bool held_by_service(Env& env, uint16_t port, const ProxyCoreQuery& ask_service) {
  // Without a query function there is no named process: the table's answer is judged alone and
  // there is no second look.
  std::optional<uint32_t> named = ask_service ? ask_service() : std::nullopt;
  for (int look = 0;; ++look) {
    // The named process first: where the system's table names no holder (wine's), its own
    // sockets tell.
    auto owner = env.network().loopback_listener(port, named);
    // A failed lookup and a port without a known holder both count as not the service's.
    if (!owner || !*owner) return false;
    if (is_service_core_listener(**owner, named, env.processes(), env.paths().install_dir(), build_service_trust())) {
      return true;
    }
    // The core may have been restarted between the service's answer and the table's: the
    // service is asked once more, and only a new answer is looked at again.
    if (look > 0 || !ask_service) return false;
    // For example, the service first names process 400, then its core restarts as 512 and the
    // check fails. Asked again it names 512, which differs, so the port is looked at once more.
    // The same answer or none ends it, and there are never more than two looks.
    std::optional<uint32_t> again = ask_service();
    if (!again || again == named) return false;
    named = again;
  }
}

}  // namespace

// Fills in the Internet Settings part only; the env list stays empty, and a caller that needs it
// reads the Environment key itself. nullopt means that the key did not open, while single values
// that cannot be read become 0 or "".
std::optional<Saved> read_internet_settings(Env& env) {
  auto key = open_key(env, kInternetSettings, kForReading);
  if (!key) return std::nullopt;
  Saved s;
  s.proxy.enable = read_proxy_enable(*key);
  s.proxy.server = read_registry_string(*key, "ProxyServer");
  s.proxy.bypass = read_registry_string(*key, "ProxyOverride");
  key->close();
  return s;
}

// Looks at the user's variables in the registry, not at those this process was started with. One
// variable that holds the address is enough.
bool env_points_at_port(Env& env, uint16_t port) {
  auto key = open_key(env, kEnvironment, kForReading);
  if (!key) return false;
  EnvList variables = read_proxy_variables(*key);
  key->close();
  std::string n = needle(port);
  for (const auto& [name, value] : variables) {
    if (value && value->find(n) != std::string::npos) return true;
  }
  return false;
}

// A variable with a value is written and one with nullopt is deleted. The broadcast goes out once,
// after the key is closed, so listeners find the whole list changed; if the key does not open,
// nothing is changed or announced.
void apply_env_list(Env& env, const EnvList& variables) {
  auto key = open_key(env, kEnvironment, kForWriting);
  if (!key) return;
  for (const auto& [name, value] : variables) {
    if (value) {
      write_registry_string(*key, name, *value);
    } else {
      (void)key->delete_value(name);
    }
  }
  key->close();
  broadcast_environment_change(env);
}

std::optional<fs::path> stash_path(Env& env) {
  auto dir = app_data_dir(env);
  if (!dir) return std::nullopt;
  return *dir / "proxy-before.json";
}

std::optional<Stash> load_stash(Env& env) {
  auto path = stash_path(env);
  if (!path) return std::nullopt;
  auto text = env.files().read_whole_file(*path);
  if (!text) return std::nullopt;
  return parse_stash(*text);
}

// All or nothing: one field of the wrong kind refuses the whole stash, so a restore never works
// from half of the settings.
std::optional<Stash> parse_stash(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  // The port and the saved settings must be there; "absent" may be missing, as stash_json leaves
  // it out when the list is empty. In the same way "env" is the one member of "saved" that may be
  // missing.
  RecordFields top(doc.value().root(), {"port", "saved", "absent"}, 2, 2);
  if (!top.ok()) return std::nullopt;
  auto port = record_uint(top[0], 65535);
  RecordFields saved(top[1], {"enable", "server", "bypass", "env"}, 3, 3);
  if (!port || !saved.ok()) return std::nullopt;
  auto enable = record_uint(saved[0], 0xFFFFFFFF);
  if (!enable || !saved[1].is_string() || !saved[2].is_string()) return std::nullopt;
  Stash stash;
  stash.port = static_cast<uint16_t>(*port);
  stash.saved.proxy = {static_cast<uint32_t>(*enable), std::string(saved[1].as_string()),
                       std::string(saved[2].as_string())};
  if (top.has(2)) {
    if (!top[2].is_array()) return std::nullopt;
    for (const json::Value& name : top[2].items()) {
      if (!name.is_string()) return std::nullopt;
      stash.absent.emplace_back(name.as_string());
    }
  }
  if (saved.has(3)) {
    if (!saved[3].is_array()) return std::nullopt;
    for (const json::Value& pair : saved[3].items()) {
      auto items = pair.is_array() ? pair.items() : std::span<const json::Value>();
      if (items.size() != 2 || !items[0].is_string() ||
          !(items[1].is_string() || items[1].is_null())) {
        return std::nullopt;
      }
      std::optional<std::string> value;
      if (items[1].is_string()) value = std::string(items[1].as_string());
      stash.saved.env.emplace_back(std::string(items[0].as_string()), std::move(value));
    }
  }
  return stash;
}

// The member order matches the field lists in parse_stash, and a name or type changed here must be
// changed there too, or the next start will throw the stash away.
std::string stash_json(const Stash& stash) {
  nlohmann::ordered_json env = nlohmann::ordered_json::array();
  for (const auto& [name, value] : stash.saved.env) {
    // Null records that the variable did not exist, which is not the same as an empty string.
    env.push_back({name, value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr)});
  }
  nlohmann::ordered_json saved;
  saved["enable"] = stash.saved.proxy.enable;
  saved["server"] = stash.saved.proxy.server;
  saved["bypass"] = stash.saved.proxy.bypass;
  saved["env"] = std::move(env);
  nlohmann::ordered_json doc;
  doc["port"] = stash.port;
  doc["saved"] = std::move(saved);
  if (!stash.absent.empty()) doc["absent"] = stash.absent;
  // Text that is not valid UTF-8 is written with replacement characters; the default handler would
  // throw, and the set would end in an exception.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string saved_proxy_json(const SavedProxy& saved) {
  nlohmann::ordered_json doc;
  doc["enable"] = saved.enable;
  doc["server"] = saved.server;
  doc["bypass"] = saved.bypass;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The order is the point: the port must answer, its holder must be the service's core, the present
// settings must be readable and the stash must be on disk, and only then are the variables and the
// Internet Settings changed. A refusal in any of those first steps leaves Windows as it was. The
// answer holds the settings from before the set.
Result<Saved> set_system_proxy_impl(Env& env, uint16_t port, const ProxyCoreQuery& ask_service) {
  const std::string p = std::to_string(port);
  append_log_line(env, "прокси Windows: пробую включить на " + p);

  if (!probe_port(env, port)) {
    std::string e = "порт " + p +
                    " не отвечает - прокси Windows не включён, чтобы не оставить машину без сети";
    append_log_line(env, "прокси Windows: порт " + p + " не ответил - " + e);
    return Error(e);
  }
  if (!held_by_service(env, port, ask_service)) {
    std::string e = "порт " + p + " занят другой программой - прокси Windows не включён";
    append_log_line(env, "прокси Windows: порт " + p + " слушает не служба Mirvel - " + e);
    return Error(e);
  }

  auto current = read_internet_settings(env);
  if (!current) {
    append_log_line(env, "прокси Windows: не удалось прочитать текущие настройки");
    return Error("не удалось прочитать настройки прокси");
  }
  if (auto key = open_key(env, kEnvironment, kForReading)) {
    current->env = read_proxy_variables(*key);
    key->close();
  }

  // The stash is the one copy of the person's settings that outlives a crash of this process,
  // so nothing is changed before it is on disk.
  Saved answer;
  // On a second set for the same port the registry already holds this program's own values. The
  // stash keeps the person's, so it is handed back as the answer and not written again.
  if (auto stash = load_stash(env); stash && stash->port == port) {
    answer = std::move(stash->saved);  // the settings from before the first set
  } else {
    // Copied first, because the next statement moves the current settings into the stash.
    answer = *current;
    if (Status stashed = write_stash(env, Stash{port, std::move(*current), absent_internet_values(env)}); !stashed) {
      append_log_line(env, "прокси Windows: не удалось сохранить прежние настройки - " + stashed.error().joined());
      return Error("не удалось сохранить прежние настройки прокси");
    }
  }

  if (auto key = open_key(env, kEnvironment, kForWriting)) {
    const std::string proxy_url = "http://127.0.0.1:" + p;
    for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      write_registry_string(*key, name, proxy_url);
    }
    write_registry_string(*key, "NO_PROXY", NO_PROXY_TEXT);
    write_registry_string(*key, "no_proxy", NO_PROXY_TEXT);
    key->close();
    broadcast_environment_change(env);
  }

  auto internet = open_key(env, kInternetSettings, kForWriting);
  if (!internet) return Error("нет доступа к настройкам прокси");
  write_internet_settings(*internet, {1, "http=127.0.0.1:" + p + ";https=127.0.0.1:" + p,
                                      std::string(PROXY_OVERRIDE_TEXT)});
  internet->close();
  notify_internet_settings(env);

  // Read back from the registry, so that the log shows what is really there and not what was asked
  // for.
  std::optional<std::string> now;
  if (auto after = read_internet_settings(env)) now = after->proxy.server;
  append_log_line(env, "прокси Windows включён на " + p + ": сейчас в реестре " + debug_form(now));
  return answer;
}

// The settings passed in are only compared, for a log line; what is written always comes from the
// stash. Without a stash there is nothing to undo, and that counts as success.
Status restore_system_proxy_impl(Env& env, const Saved& saved) {
  // Only what this program stashed goes back: settings handed in from outside would pass every
  // check of the set, and a forged proxy would outlive the next start.
  std::optional<Stash> stash = load_stash(env);
  if (!stash) {
    append_log_line(env, "прокси Windows: возвращать нечего - прежние настройки не сохранены");
    return ok_status();
  }
  if (saved.proxy != stash->saved.proxy) {
    append_log_line(env, "прокси Windows: прислали не те настройки, что были сохранены - возвращаю сохранённые");
  }
  auto internet = open_key(env, kInternetSettings, kForWriting);
  // This return leaves the stash in place, so a later restore or the next start can still use it.
  if (!internet) return Error("нет доступа к настройкам прокси");
  write_internet_settings(*internet, stash->saved.proxy, stash->absent);
  internet->close();
  notify_internet_settings(env);
  apply_env_list(env, stash->saved.env);
  // Last on purpose: if the process dies before this line, recover_proxy_at_start still finds the
  // stash and can finish the work.
  delete_stash(env);
  return ok_status();
}

// Changes this process's own environment and not the user's variables in the registry. A variable
// that cannot be removed ends the program at once, so nothing runs on with a proxy taken from it.
void clear_process_proxy_env() {
  for (std::string_view name : PROCESS_PROXY_VARIABLES) {
    if (!remove_environment_variable(std::string(name))) {
      std::fprintf(stderr, "не удалось убрать переменную окружения %.*s\n",
                   static_cast<int>(name.size()), name.data());
      std::exit(101);
    }
  }
}

void recover_proxy_at_start(Env& env) {
  auto path = stash_path(env);
  if (!path) return;
  // The first start-up step to touch the data folder: one that an older version left readable by
  // others is made private.
  auto folder = env.files().file_facts(path->parent_path());
  // Only a folder that is already there is touched; a first start does not create one here.
  if (folder && folder->kind == platform::FileKind::folder) (void)env.files().ensure_private_dir(path->parent_path());
  auto text = env.files().read_whole_file(*path);
  if (!text) return;
  auto stash = parse_stash(*text);
  // A stash that does not parse can restore nothing, so it is removed and the settings stay as
  // they are.
  if (!stash) {
    (void)env.files().remove_file(*path);
    return;
  }
  auto current = read_internet_settings(env);
  // The settings go back only while the proxy is on and still names the stashed port. If the
  // person has since switched it off or chosen another proxy, that newer choice stands.
  if (current && current->proxy.enable != 0 &&
      current->proxy.server.find(needle(stash->port)) != std::string::npos) {
    if (auto internet = open_key(env, kInternetSettings, kForWriting)) {
      write_internet_settings(*internet, stash->saved.proxy, stash->absent);
      internet->close();
      notify_internet_settings(env);
    }
  }
  // The variables are judged on their own, since they may still point at the port when the
  // Internet Settings no longer do, or the other way round.
  if (env_points_at_port(env, stash->port)) apply_env_list(env, stash->saved.env);
  (void)env.files().remove_file(*path);
}

// The stash is not looked at here, so this belongs after recover_proxy_at_start. Run earlier, it
// would delete the variables, the recovery would no longer see them point at its port, and the
// saved ones would not be put back.
void scrub_proxy_env_at_start(Env& env) {
  std::optional<uint16_t> port;
  for (uint16_t p : SCRUB_PORTS) {
    if (env_points_at_port(env, p)) {
      port = p;
      // The first port found is enough: it serves only the log line, and the deletion below goes
      // by name.
      break;
    }
  }
  if (!port) return;
  append_log_line(env, "прокси Windows: убираю наши переменные окружения на " + std::to_string(*port) +
                  " - заначки нет");
  auto key = open_key(env, kEnvironment, kForWriting);
  if (!key) return;
  for (std::string_view name : USER_PROXY_VARIABLES) (void)key->delete_value(name);
  key->close();
  broadcast_environment_change(env);
}

Result<SavedProxy> set_system_proxy(Env& env, uint16_t port, const ProxyCoreQuery& ask_service) {
  auto saved = set_system_proxy_impl(env, port, ask_service);
  if (!saved) return std::move(saved).error();
  // The caller gets the Internet Settings part only; the saved variables stay in the stash, where
  // a restore finds them.
  return std::move(saved->proxy);
}

Status restore_system_proxy(Env& env, const SavedProxy& saved) {
  // The empty list does not clear the variables, because the restore takes them from the stash.
  return restore_system_proxy_impl(env, Saved{saved, {}});
}

namespace {

// Empty parts included.
std::vector<std::string_view> split(std::string_view text, char sep) {
  // The parts are views into the text, which must outlive them. "a;;b" gives "a", "" and "b", and
  // an empty text gives one empty part.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string proxy_for_host(const SavedProxy& settings, std::string_view host) {
  if (settings.enable == 0) return {};
  std::string_view server = trim_blanks(settings.server);
  std::string_view chosen;
  // Without an equals sign the text names one proxy for all protocols. Otherwise only the https
  // entry counts, and a list that has none means a direct connection.
  if (server.find('=') == std::string_view::npos) {
    chosen = server;
  } else {
    for (std::string_view entry : split(server, ';')) {
      entry = trim_blanks(entry);
      size_t eq = entry.find('=');
      if (eq != std::string_view::npos && equals_ignoring_ascii_case(trim_blanks(entry.substr(0, eq)), "https")) {
        chosen = trim_blanks(entry.substr(eq + 1));
        break;
      }
    }
  }
  if (chosen.empty()) return {};
  for (std::string_view pattern : split(settings.bypass, ';')) {
    pattern = trim_blanks(pattern);
    // A trailing or doubled semicolon leaves empty parts, which name no host.
    if (pattern.empty()) continue;
    if (equals_ignoring_ascii_case(pattern, "<local>")) {
      // The local marker covers plain names: "printer" goes direct, while "example.com" has a dot
      // and "::1" has colons, so both need a pattern of their own.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return {};
    } else if (glob_matches_ignoring_ascii_case(pattern, host)) {
      return {};
    }
  }
  std::string proxy(chosen);
  // Windows names a proxy as host:port; that is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

SavedProxy current_proxy_settings(platform::Env& env) {
  std::optional<Saved> current = read_internet_settings(env);
  return current ? current->proxy : SavedProxy{};
}

// Reads the registry anew on each call, so a proxy switched on or off in between is seen by the
// next one.
std::string system_proxy_for_host(platform::Env& env, std::string_view host) {
  return proxy_for_host(current_proxy_settings(env), host);
}

}  // namespace mirvel::desktop
