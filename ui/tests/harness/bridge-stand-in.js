// Injected before the page's scripts: stands in for the internal object the shell gives its own
// pages. Every call goes to the Node side (the exposed binding __mirvelHarness), which answers an
// envelope, so refusals reach the page as the bare values the program gives.
(() => {
  const callbacks = new Map();
  let next = 1;
  window.mirvelShell = {
    invoke(name, args) {
      return window.__mirvelHarness(name, args ?? {}).then((envelope) => {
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
