// Celebration dialogs: days added to the subscription, shown one at a time with a rolling day
// counter. A run waits while the window is hidden in the tray.
import { prefersReducedMotion } from './leave.js';
import { daysWord, escapeAttr, escapeHtml } from './util.js';

const GLYPH_PX = 44;
const ROLL_BASE_MS = 700;
const ROLL_SPREAD_MS = 500;
const ROLL_DELAY_MS = 450;
const UNIT_DELAY_MS = 1100;
const CLOSE_MS = 220;
const SPARKS = 18;
const SPARK_MIN_PX = 80;
const SPARK_SPREAD_PX = 60;
const SPARK_LIFE_MS = 1200;

const queue = [];
let showing = false;

// One column per digit position: the old digit (null where the old number is shorter), the new
// digit, and whether the column rolls on into the second set of digits.
export function odometerColumns(from, to) {
  const text = (n) => String(Math.max(0, Math.round(n)));
  const width = Math.max(text(from).length, text(to).length);
  const a = text(from).padStart(width, ' ');
  const b = text(to).padStart(width, ' ');
  const changed = from !== to;
  const columns = [];
  for (let c = 0; c < width; c++) {
    columns.push({
      from: a[c] === ' ' ? null : Number(a[c]),
      to: b[c] === ' ' ? 0 : Number(b[c]),
      turns: changed && c >= width - 2 ? 1 : 0,
    });
  }
  return columns;
}

// Waits in the queue; returns at once.
export function celebrate(item) {
  queue.push(item);
  if (showing) return;
  if (document.visibilityState === 'hidden') {
    showing = true;
    const onVisible = () => {
      if (document.visibilityState === 'hidden') return;
      document.removeEventListener('visibilitychange', onVisible);
      showNext();
    };
    document.addEventListener('visibilitychange', onVisible);
    return;
  }
  showNext();
}

// Runs at once when motion is reduced.
function later(ms, action) {
  if (prefersReducedMotion()) action();
  else setTimeout(action, ms);
}

const DIGITS = '01234567890123456789'.split('').map((d) => `<span>${d}</span>`).join('');

function counterMarkup(columns) {
  return columns.map((col) => `<span class="odometer__col${col.from === null ? ' odometer__col--new' : ''}">`
    + `<span class="odometer__strip" style="transform: translateY(${-(col.from ?? 0) * GLYPH_PX}px)">${DIGITS}</span></span>`).join('');
}

function roll(dialog, columns) {
  const reduced = prefersReducedMotion();
  const n = columns.length;
  dialog.querySelectorAll('.odometer__col').forEach((el, i) => {
    const strip = el.querySelector('.odometer__strip');
    const target = columns[i].to + 10 * columns[i].turns;
    strip.style.transitionDuration = (reduced ? 0 : ROLL_BASE_MS + (i / Math.max(1, n - 1)) * ROLL_SPREAD_MS) + 'ms';
    strip.style.transform = `translateY(${-target * GLYPH_PX}px)`;
    el.classList.remove('odometer__col--new');
  });
}

function sparks(sheet) {
  for (let k = 0; k < SPARKS; k++) {
    const angle = (2 * Math.PI * k) / SPARKS;
    const distance = SPARK_MIN_PX + Math.random() * SPARK_SPREAD_PX;
    const spark = document.createElement('span');
    spark.className = 'spark';
    spark.style.setProperty('--dx', distance * Math.cos(angle) + 'px');
    spark.style.setProperty('--dy', distance * Math.sin(angle) + 'px');
    sheet.appendChild(spark);
    setTimeout(() => spark.remove(), SPARK_LIFE_MS);
  }
}

function showNext() {
  const item = queue.shift();
  if (!item) {
    showing = false;
    return;
  }
  showing = true;
  const from = Number(item.from) || 0;
  const to = Number(item.to) || 0;
  const dialog = document.createElement('div');
  dialog.className = 'celebrate';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-label', item.title);
  const columns = odometerColumns(from, to);
  dialog.innerHTML = `<div class="celebrate__sheet">
      <img class="celebrate__img" src="${escapeAttr(item.image)}" alt="">
      <div class="celebrate__title">${escapeHtml(item.title)}</div>
      <div class="celebrate__text">${escapeHtml(item.text)}</div>
      <div class="odometer" aria-hidden="true">${counterMarkup(columns)}</div>
      <div class="celebrate__unit" aria-live="polite">${daysWord(Math.round(from))}</div>
      <button type="button" class="button-main celebrate__button">${escapeHtml(item.button)}</button>
    </div>`;
  document.body.appendChild(dialog);

  let closed = false;
  const onKey = (event) => {
    if (event.key === 'Escape') close();
  };
  function close() {
    if (closed) return;
    closed = true;
    document.removeEventListener('keydown', onKey, true);
    dialog.classList.remove('celebrate--on');
    later(CLOSE_MS, () => {
      dialog.remove();
      try {
        item.onClose?.();
      } finally {
        showNext();
      }
    });
  }
  document.addEventListener('keydown', onKey, true);
  const button = dialog.querySelector('.celebrate__button');
  button.addEventListener('click', close);
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) close();
  });

  void dialog.offsetWidth; // start the entrance from the drawn, hidden state
  dialog.classList.add('celebrate--on');
  button.focus();
  later(ROLL_DELAY_MS, () => {
    roll(dialog, columns);
    later(UNIT_DELAY_MS, () => {
      dialog.querySelector('.celebrate__unit').textContent = daysWord(Math.round(to));
      if (!prefersReducedMotion()) sparks(dialog.querySelector('.celebrate__sheet'));
    });
  });
}
