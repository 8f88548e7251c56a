// One overlay drawn over the whole root (sign-in, plans, friend's code).
//
// draw() puts the markup in and wires it, unless the overlay ended or something else took the root
// since its last drawing: a late answer then draws nothing.
export function openOverlay(root, markup, wire) {
  let screen = null;
  const overlay = {
    ended: false,
    draw() {
      if (overlay.ended || (screen !== null && !screen.isConnected)) return;
      root.innerHTML = markup();
      screen = root.firstElementChild;
      wire();
    },
  };
  return overlay;
}
