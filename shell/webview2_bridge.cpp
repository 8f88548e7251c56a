#include "shell/webview2_bridge.h"

namespace mirvel::shell {

using nlohmann::json;

namespace {

constexpr std::string_view kTokenMark = "@MIRVEL_BRIDGE_TOKEN@";

// Calls cross as JSON text with an id; answers come back as web messages carrying that id. The
// functions the bridge relies on are taken before any page script runs, so a page script that
// replaces them later sees neither the token nor the calls.
constexpr std::string_view kScript = R"js((() => {
  if (window.mirvelShell || window.top !== window || location.origin !== 'http://mirvel.localhost') return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const post = webview.postMessage.bind(webview);
  const stringify = JSON.stringify;
  const token = '@MIRVEL_BRIDGE_TOKEN@';
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  let next = 1;
  webview.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object' || typeof m.id !== 'number') return;
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value);
    else p.reject(m.error);
  });
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    post(stringify({ cmd: String(cmd), args: args ?? {}, token, id }));
  });
  const shell = Object.freeze({
    invoke,
    transformCallback(fn, once = false) {
      const id = next++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) { callbacks.delete(id); },
    runCallback(id, payload) {
      const c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      c.fn(payload);
    },
  });
  Object.defineProperty(window, 'mirvelShell', { value: shell, writable: false, configurable: false });

  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((n) => n.nodeName && n.nodeName.toUpperCase() === 'A');
    if (!a || !a.href) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) {
      e.preventDefault();
      invoke('shell:opener.openUrl', { url: url.href }).catch(() => {});
    }
  });

  window.alert = (message) => { invoke('shell:dialog.message', { message: String(message) }).catch(() => {}); };
  window.confirm = (message) => invoke('shell:dialog.ask', { message: String(message) });
})();)js";

}  // namespace

bool webview2_own_address(std::string_view uri) { return uri.starts_with(kWebView2OwnPages); }

std::optional<std::string> webview2_request_path(std::string_view uri) {
  if (!webview2_own_address(uri)) return std::nullopt;
  std::string_view path = uri.substr(kWebView2Origin.size());
  return std::string(path.substr(0, path.find_first_of("?#")));
}

std::string webview2_internals_script(std::string_view token) {
  std::string script(kScript);
  script.replace(script.find(kTokenMark), kTokenMark.size(), token);
  return script;
}

std::optional<BridgeCall> accept_bridge_message(std::string_view source, std::string_view message_json,
                                                std::string_view token) {
  if (!webview2_own_address(source) || token.empty()) return std::nullopt;
  json m = json::parse(message_json, nullptr, false);
  // postMessage(text) arrives as a JSON text; the object inside it is the call.
  if (m.is_string()) m = json::parse(m.get<std::string>(), nullptr, false);
  if (!m.is_object()) return std::nullopt;
  auto t = m.find("token");
  if (t == m.end() || !t->is_string() || t->get<std::string>() != token) return std::nullopt;
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return std::nullopt;
  auto id = m.find("id");
  if (id == m.end() || !id->is_number_integer() || id->get<int64_t>() < 0) return std::nullopt;
  return BridgeCall{id->get<int64_t>(), std::move(m)};
}

std::string bridge_answer(int64_t id, bool ok, std::string_view value_json) {
  std::string value = value_json.empty() ? std::string("null") : std::string(value_json);
  if (!json::accept(value)) {
    ok = false;
    value = json("the answer is not JSON").dump();
  }
  return "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + value +
         "}";
}

std::string webview2_response_headers(const PageResponse& response) {
  std::string text = "Content-Type: " + response.content_type;
  if (response.content_security_policy) text += "\r\nContent-Security-Policy: " + *response.content_security_policy;
  return text;
}

}  // namespace mirvel::shell
