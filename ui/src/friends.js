// The referral programme tab (placeholder).
import { placeholderPage, wireBack } from './placeholder.js';

export function renderFriends(panel, referral, onBack, onReferral) {
  void referral;
  void onReferral;
  panel.innerHTML = placeholderPage('friends', 'Друзья', { back: true });
  wireBack(panel, onBack);
}
