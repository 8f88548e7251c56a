#pragma once
// The scripts the shell adds to its own pages at document start, before any page script: the
// internal object (invoke with its answer envelope, callbacks), the opener's link-click script
// and the file dialog's alert and confirm.

#include <string_view>

namespace mirvel::shell {

// The mark in kInternalsScript that the shell replaces with its view's bridge token.
inline constexpr std::string_view kBridgeTokenMark = "@MIRVEL_BRIDGE_TOKEN@";

// window.mirvelShell: invoke(name, args) resolves with the answer's value or rejects with the
// refusal value as the program gave it (a bare text for the commands), never with an Error
// made by the web view. Every message carries the view's bridge token, which only this script
// in the main frame of the program's own page holds: the message handler is reachable from
// every frame, and the shell answers only messages that carry it.
inline constexpr std::string_view kInternalsScript = R"js((() => {
  if (window.mirvelShell) return;
  const handler = window.webkit.messageHandlers.mirvelIpc;
  const post = handler.postMessage.bind(handler);
  const token = '@MIRVEL_BRIDGE_TOKEN@';
  const callbacks = new Map();
  let next = 1;
  // Calls and answers cross as JSON text: the program then builds no script values of its own.
  const invoke = (cmd, args = {}) =>
    post(JSON.stringify({ cmd: String(cmd), args: args ?? {}, token })).then((text) => {
      const answer = typeof text === 'string' ? JSON.parse(text) : null;
      return answer && answer.ok ? answer.value : Promise.reject(answer ? answer.error : 'no answer');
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

}  // namespace mirvel::shell
