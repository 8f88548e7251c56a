// The opener binding: opening an address in the default browser.
import { invoke } from './core.js';

export async function openUrl(url) {
  await invoke('shell:opener.openUrl', { url: String(url) });
}
