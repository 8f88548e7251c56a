// The friend-code overlay (placeholder).
import { placeholderPage, wireBack } from './placeholder.js';

export function openRedeemOverlay(root, onRedeemed, onPlans, onBack) {
  root.innerHTML = placeholderPage('redeem', 'Код друга', { back: true });
  wireBack(root, onBack);
}
