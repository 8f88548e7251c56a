// The plans and payment overlay (placeholder). Answers the operation that stops it.
import { placeholderPage, wireBack } from './placeholder.js';

export function openPlansOverlay(root, onDone, onBack) {
  root.innerHTML = placeholderPage('plans', 'Продление', { back: true });
  wireBack(root, onBack);
  return () => {};
}
