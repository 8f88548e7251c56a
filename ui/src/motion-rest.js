// The page's endless decorations rest: they play for a while after something happens in front of
// someone, then hold their frame. Painting them without end costs a core on a machine without a
// GPU, and a window left open for hours must not. Motion that shows work under way (the busy
// spinner, the update ring) is not a decoration and never rests.
import { state } from './state.js';

export const WAKE_MS = 10000; // about two of the mascot's floats
export const SETTLE_MS = 7000; // longer than any decoration's cycle on screen

// Animations that only decorate; anything else keeps running.
export const AMBIENT = new Set([
  'mirvo-float', 'power-glow', 'brand-shimmer', 'choice-sheen', 'aurora-drift', 'corner-pulse', 'help-pulse',
]);

const HELD = ['motion-held', 'motion-held-before', 'motion-held-after'];

const motion = {
  wakeTimer: null,
  settleTimer: null,
  focused: true,
  changeKey: null,
};

const root = () => document.documentElement;

const looking = () => motion.focused && document.visibilityState !== 'hidden';

function clearTimers() {
  clearTimeout(motion.wakeTimer);
  clearTimeout(motion.settleTimer);
  motion.wakeTimer = null;
  motion.settleTimer = null;
}

// A decoration stops where its cycle ends, which is how it looks at rest (the mascot centred, a
// pulse ring gone, the glow whole); whatever has not reached an end by then stops where it is.
function settle() {
  clearTimers();
  root().classList.add('motion-settling');
  motion.settleTimer = setTimeout(rest, SETTLE_MS);
}

function rest() {
  clearTimers();
  root().classList.add('motion-settling', 'motion-rest');
}

export function wakeMotion() {
  if (!looking()) return;
  clearTimers();
  root().classList.remove('motion-settling', 'motion-rest');
  for (const name of HELD) {
    for (const el of document.querySelectorAll('.' + name)) el.classList.remove(name);
  }
  motion.wakeTimer = setTimeout(settle, WAKE_MS);
}

function onIteration(e) {
  if (!root().classList.contains('motion-settling') || !AMBIENT.has(e.animationName)) return;
  const holder = e.pseudoElement === '::before' ? 'motion-held-before'
    : e.pseudoElement === '::after' ? 'motion-held-after' : 'motion-held';
  if (e.target instanceof Element) e.target.classList.add(holder);
}

function onFocus() {
  motion.focused = true;
  wakeMotion();
}

// Out of focus or out of sight the decorations stop at once: the person looks elsewhere.
function onBlur() {
  motion.focused = false;
  rest();
}

function onVisibility() {
  if (document.visibilityState === 'hidden') rest();
  else wakeMotion();
}

// Called where views are drawn: a new view or a new tunnel state wakes the decorations.
export function noteMotionChange(view) {
  const s = state.currentStatus;
  const key = [view, s.state, s.code ?? '', state.tunnelBusy, state.lastError ?? ''].join('|');
  if (key === motion.changeKey) return;
  motion.changeKey = key;
  wakeMotion();
}

export function startMotionRest() {
  motion.focused = document.hasFocus();
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('pointermove', wakeMotion, { passive: true });
  window.addEventListener('pointerdown', wakeMotion, { passive: true });
  window.addEventListener('keydown', wakeMotion, { passive: true });
  document.addEventListener('animationiteration', onIteration);
  if (looking()) wakeMotion();
  else rest();
}
