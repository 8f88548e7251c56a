// The invoke binding: how the page reaches the program. The shell injects one internal object,
// `window.mirvelShell`, into its own pages before any page script runs:
//   invoke(name, args) -> Promise  resolves with the answer, rejects with the refusal value as the
//                                  program gave it (the commands refuse with bare texts)
//   transformCallback(fn, once) -> id   registers a function the shell may call back
//   unregisterCallback(id)
//   runCallback(id, payload)       called by the shell
// Nothing happens on import.

const INTERNAL = 'mirvelShell';

export function hasShell() {
  return typeof window !== 'undefined' && INTERNAL in window;
}

function shellObject() {
  return hasShell() ? window[INTERNAL] : undefined;
}

// Never throws: a missing bridge is a rejected promise, so callers that only `.catch` stay quiet.
export function invoke(name, args = {}) {
  const shell = shellObject();
  if (!shell || typeof shell.invoke !== 'function') {
    return Promise.reject(new Error('нет связи с приложением'));
  }
  try {
    return Promise.resolve(shell.invoke(name, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function transformCallback(fn, once = false) {
  return shellObject().transformCallback(fn, once);
}

export function unregisterCallback(id) {
  const shell = shellObject();
  if (shell && typeof shell.unregisterCallback === 'function') shell.unregisterCallback(id);
}
