// The cabinet tab (placeholder).
import { placeholderPage } from './placeholder.js';

export function renderCabinet(panel, onSignIn) {
  void onSignIn;
  panel.innerHTML = placeholderPage('cabinet', 'Кабинет');
}
