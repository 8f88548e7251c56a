// The event binding: listening for events the program pushes to the page.
import { invoke, transformCallback, unregisterCallback } from './core.js';

// The handler receives {event, id, payload}. Answers a function that stops listening.
export async function listen(event, handler) {
  const callback = transformCallback(handler);
  let eventId;
  try {
    eventId = await invoke('shell:event.listen', { event, handler: callback });
  } catch (err) {
    unregisterCallback(callback);
    throw err;
  }
  return () => unlisten(event, eventId, callback);
}

async function unlisten(event, eventId, callback) {
  unregisterCallback(callback);
  await invoke('shell:event.unlisten', { event, eventId });
}
