// The short leave animation before an element is removed or replaced.
const LEAVE_MS = 150;

export function prefersReducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function leaveThen(element, action) {
  if (!element || prefersReducedMotion()) {
    action();
    return;
  }
  if (element.classList.contains('is-leaving')) return;
  element.classList.add('is-leaving');
  setTimeout(action, LEAVE_MS);
}
