// The channels tab (placeholder).
import { placeholderPage } from './placeholder.js';

export function renderChannels(panel, profiles) {
  void profiles;
  panel.innerHTML = placeholderPage('channels', 'Каналы');
}

export function markLiveChannel() {}
