// The address limits of the page's access list, as the harness's bridge applies them.
import { readFileSync } from 'node:fs';

// The HTTP facility: https on the API host and its default port, no user part.
export function httpAllowed(url, apiHost) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return parsed.protocol === 'https:'
    && parsed.hostname.toLowerCase() === apiHost.toLowerCase()
    && parsed.port === ''
    && parsed.username === ''
    && parsed.password === '';
}

// The opener: the text begins with "https://", letters as they stand.
export function openerAllowed(url) {
  return String(url).startsWith('https://');
}

export function refusalText(url) {
  return 'url not allowed on the configured scope: ' + url;
}

export function accessCases(apiHost) {
  const table = JSON.parse(readFileSync(new URL('../access-cases.json', import.meta.url), 'utf8'));
  return table.cases.map((c) => ({ ...c, url: c.url.replaceAll('{api}', apiHost) }));
}
