// The bypass lists tab (placeholder).
import { placeholderPage } from './placeholder.js';

export function renderBypass(panel, tunnelMode, onChanged) {
  void tunnelMode;
  void onChanged;
  panel.innerHTML = placeholderPage('bypass', 'Обход');
}
