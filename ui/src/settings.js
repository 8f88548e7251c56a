// The settings tab (placeholder).
import { placeholderPage } from './placeholder.js';

export function renderSettings(panel, updater) {
  void updater;
  panel.innerHTML = placeholderPage('settings', 'Настройки');
}
