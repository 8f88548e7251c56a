#include "shell/page_bridge.h"

#include "core/json_member.h"

namespace mirvel::shell {
namespace {


constexpr std::string_view kOriginMark = "@MIRVEL_ORIGIN@";
constexpr std::string_view kTokenMark = "@MIRVEL_BRIDGE_TOKEN@";
constexpr std::string_view kTransportMark = "@MIRVEL_TRANSPORT@\n";

// Everything the script calls after it starts is taken here, before any page script runs: a page
// script that replaces JSON.stringify, a prototype's method or a global later changes nothing the
// bridge does. The call's text is written here rather than by stringify of an object holding the
// token, since stringify would hand that object to any toJSON a page script put on
// Object.prototype.
constexpr std::string_view kScript = R"js((() => {
  if (window.mirvelShell || window.top !== window || location.origin !== '@MIRVEL_ORIGIN@') return;
  const { stringify, parse } = JSON;
  const text = String;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const Waiting = Promise;
  const refuse = Promise.reject.bind(Promise);
  const token = '@MIRVEL_BRIDGE_TOKEN@';
  @MIRVEL_TRANSPORT@
  let nextCall = 1;
  const invoke = (cmd, args = {}) => {
    const id = nextCall++;
    const a = stringify(args ?? {});
    return send(id, '{"cmd":' + stringify(text(cmd)) + ',"args":' + (a === undefined ? '{}' : a) +
      ',"token":"' + token + '","id":' + id + '}');
  };
  const callbacks = new Map();
  let next = 1;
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

  window.alert = (message) => { invoke('shell:dialog.message', { message: text(message) }).catch(() => {}); };
  window.confirm = (message) => invoke('shell:dialog.ask', { message: text(message) });
})();)js";

// send(id, text): a promise of the call's value, or of its refusal as the program gave it (a bare
// text for the commands), never an Error of the web view's making.
constexpr std::string_view kWebKitTransport = R"js(const handler = window.webkit.messageHandlers.mirvelIpc;
  const post = handler.postMessage.bind(handler);
  const send = (id, message) => apply(then, post(message), [(reply) => {
    const answer = typeof reply === 'string' ? parse(reply) : null;
    return answer && answer.ok ? answer.value : refuse(answer ? answer.error : 'no answer');
  }]);
)js";

constexpr std::string_view kWebView2Transport = R"js(const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const post = webview.postMessage.bind(webview);
  const waiting = Object.create(null);
  webview.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object' || typeof m.id !== 'number') return;
    const settle = waiting[m.id];
    if (!settle) return;
    delete waiting[m.id];
    settle(m);
  });
  const send = (id, message) => new Waiting((resolve, reject) => {
    waiting[id] = (m) => (m.ok ? resolve(m.value) : reject(m.error));
    post(message);
  });
)js";

void replace_once(std::string& s, std::string_view mark, std::string_view with) {
  s.replace(s.find(mark), mark.size(), with);
}

}  // namespace

std::string bridge_internals_script(BridgeTransport transport, std::string_view origin, std::string_view token) {
  std::string script(kScript);
  replace_once(script, kTransportMark,
               transport == BridgeTransport::WebKitMessageHandler ? kWebKitTransport : kWebView2Transport);
  replace_once(script, kOriginMark, origin);
  replace_once(script, kTokenMark, token);
  return script;
}

BridgeTokens::BridgeTokens(std::function<std::string()> fresh) : fresh_(std::move(fresh)), next_(fresh_()) {}

const std::string& BridgeTokens::committed(std::string_view token) {
  current_ = std::string(token);
  // The committed document holds the one in place; a load that starts later gets its own.
  if (next_ == current_) next_ = fresh_();
  return next_;
}

const std::string& BridgeTokens::page_gone() {
  current_.clear();
  next_ = fresh_();
  return next_;
}

bool BridgeTokens::answers(const json::Value& message) const {
  if (current_.empty() || !message.is_object()) return false;
  const json::Value* token = json::member(message, "token");
  return token && token->is_string() && token->as_string() == current_;
}

}  // namespace mirvel::shell
