// The redraw entry points every module may call. The router fills them in once at start, so the
// modules below it draw without importing it.
import { state } from './state.js';

const hub = {
  render: () => {},
  refreshView: () => {},
  refreshInPlace: () => {},
};

export function installRedraws({ render, refreshView, refreshInPlace }) {
  hub.render = render;
  hub.refreshView = refreshView;
  hub.refreshInPlace = refreshInPlace;
}

export function overlayOpen() {
  return state.trayNoticeOpen || state.plansOpen || state.signInOpen || state.redeemOpen;
}

// The whole view from the state.
export function render() {
  hub.render();
}

// Background work (a late connect, a rebuild, a summary arriving) must not restart an open
// overlay: the sign-in code step and a payment being waited for would be lost.
export function renderUnlessOverlay() {
  if (!overlayOpen()) render();
}

// After a change of the tunnel's state or of the account: home is drawn again, another tab only
// has its rail, top bar and live channel brought up to date.
export function refreshView() {
  hub.refreshView();
}

// The once-a-second update while the tunnel stays up: only what the poll can change.
export function refreshInPlace() {
  hub.refreshInPlace();
}
