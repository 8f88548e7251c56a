// Injected before the page's scripts: stands in for the internal object the shell gives its own
// pages. Every call goes to the Node side (the exposed binding __mirvelHarness), which answers an
// envelope, so refusals reach the page as the bare values the program gives.
//
// The calls still waiting for their answer are counted here, on the page's side: a test that
// reads none left (in a task of its own) knows the page has also done what the answers led to,
// as far as it runs without timers.
(() => {
  const callbacks = new Map();
  let next = 1;
  let waiting = 0;
  Object.defineProperty(window, '__mirvelWaiting', { get: () => waiting });
  window.mirvelShell = {
    invoke(name, args) {
      waiting += 1;
      const answer = window.__mirvelHarness(name, args ?? {});
      answer.then(() => { waiting -= 1; }, () => { waiting -= 1; });
      return answer.then((envelope) => {
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });
    },
    transformCallback(fn, once = false) {
      const id = next++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, payload) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(payload);
    },
  };
})();
