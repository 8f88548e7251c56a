// The sign-in overlay (placeholder).
import { placeholderPage, wireBack } from './placeholder.js';

export function openLoginOverlay(root, onDone, onBack, offerTrial = true) {
  void offerTrial;
  root.innerHTML = placeholderPage('login', 'Вход по почте', { back: true });
  wireBack(root, onBack);
}
