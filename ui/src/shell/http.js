// The HTTP binding: a fetch with the browser's calling form, carried out by the program. The
// page's own content policy forbids the web view to reach the API itself.
import { invoke } from './core.js';

// Statuses whose answer has no body by definition; a Response built with one would throw.
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

function abortError() {
  return new DOMException('The request was aborted', 'AbortError');
}

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export async function fetch(input, init = undefined) {
  const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined);
  if (signal?.aborted) throw abortError();
  const request = new Request(input, init);
  const bodyBytes = request.body === null ? null : new Uint8Array(await request.arrayBuffer());
  const headers = [];
  request.headers.forEach((value, key) => headers.push([key, value]));

  const rid = await invoke('shell:http.open', {
    method: request.method,
    url: request.url,
    headers,
    body: bodyBytes === null ? null : toBase64(bodyBytes),
  });

  let onAbort;
  const aborted = new Promise((_, reject) => {
    onAbort = () => {
      invoke('shell:http.cancel', { rid }).catch(() => {});
      reject(abortError());
    };
  });
  signal?.addEventListener('abort', onAbort, { once: true });
  if (signal?.aborted) onAbort();

  let meta;
  try {
    meta = await Promise.race([invoke('shell:http.send', { rid }), aborted]);
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }

  let body = null;
  if (!NULL_BODY.has(meta.status)) {
    body = new ReadableStream({
      async pull(controller) {
        if (signal?.aborted) {
          controller.error(abortError());
          return;
        }
        const chunk = await invoke('shell:http.read', { rid });
        if (chunk.done) controller.close();
        else controller.enqueue(fromBase64(chunk.data));
      },
      cancel() {
        return invoke('shell:http.drop', { rid }).catch(() => {});
      },
      // Nothing is read before the page asks: a body let go unread (the connection probe's) costs
      // no call and never crosses into the page.
    }, { highWaterMark: 0 });
  } else {
    invoke('shell:http.drop', { rid }).catch(() => {});
  }
  return new Response(body, { status: meta.status, statusText: meta.statusText ?? '', headers: meta.headers ?? [] });
}
