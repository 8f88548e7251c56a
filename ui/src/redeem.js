// The friend-code overlay: "MIRVO-" and four characters, typed into cells or found in a pasted
// invitation, redeemed for free days.
import { ApiError, redeemCode } from './api.js';
import { leaveThen } from './leave.js';
import { openOverlay } from './overlay.js';
import { escapeAttr, escapeHtml, giftPicture, takeOverPaste } from './util.js';

const PREFIX = 'MIRVO-';
const CODE_LENGTH = 4;
const DEFAULT_DAYS = 14;
const OUTSIDE_ALPHABET = /[^2-9A-HJ-NP-Z]/g;
// Without the "u" flag, so case folding stays within ASCII ("ſ" is no "S").
const CODE_IN_TEXT = /MIRVO[-\s]?([2-9A-HJ-NP-Z]{4})\b/i;

export function extractFriendCode(text) {
  const match = CODE_IN_TEXT.exec(String(text ?? ''));
  return match ? match[1].toUpperCase() : null;
}

// What typing leaves in the field: capitals of the alphabet, at most four.
export function cleanTyped(text) {
  return String(text).toUpperCase().replace(OUTSIDE_ALPHABET, '').slice(0, CODE_LENGTH);
}

const STATUS_TEXTS = {
  unknown_code: 'Такого кода нет. Проверьте буквы',
  own_code: 'Это ваш собственный код — отправьте его другу',
  not_new: 'Код работает только при первой установке',
  rate_limited: 'Слишком много попыток. Попробуйте завтра или возьмите 3 дня',
};
const CHECK_FAILED = 'Не удалось проверить код. Попробуйте ещё раз';

export function redeemStatusText(status) {
  return Object.hasOwn(STATUS_TEXTS, status) ? STATUS_TEXTS[status] : CHECK_FAILED;
}

export function redeemFailureText(err) {
  return err instanceof ApiError && err.code === 'offline' ? 'Нет связи с сервером. Проверьте интернет и повторите' : CHECK_FAILED;
}

export function newRedeemState() {
  return { code: '', busy: false, error: null, notNew: false };
}

function cellsMarkup(code) {
  let cells = '';
  for (let i = 0; i < CODE_LENGTH; i++) cells += `<span class="redeem__cell">${escapeHtml(code[i] ?? '')}</span>`;
  return cells;
}

// Built from the overlay state alone, so the browser preview can show any state.
export function redeemMarkup(s) {
  const action = s.notNew
    ? '<button type="button" id="redeem-plans" class="button-main">Оформить подписку</button>'
    : `<button type="submit" form="redeem-form" class="button-main"${s.busy ? ' disabled' : ''}>${s.busy ? 'Проверяем…' : 'Получить 14 дней'}</button>`;
  return `<div class="screen--form redeem">
    <div class="redeem__aurora" aria-hidden="true"></div>
    <button type="button" id="back" class="link-back">← Назад</button>
    <img class="redeem__mirvo" src="${escapeAttr(giftPicture)}" alt="">
    <h1 class="form__title">Код друга</h1>
    <p class="form__note">Введите код из приглашения — и 14 дней Mirvel ваши. Можно вставить приглашение целиком, код найдётся сам.</p>
    <form id="redeem-form" class="redeem__form" autocomplete="off">
      <label class="redeem__box">
        <span class="redeem__prefix">${PREFIX}</span>
        <span class="redeem__cells" aria-hidden="true">${cellsMarkup(s.code)}</span>
        <input id="redeem-field" class="redeem__field" value="${escapeAttr(s.code)}" maxlength="64" spellcheck="false" autocapitalize="characters" aria-label="Код друга после MIRVO-"${s.busy ? ' disabled' : ''}>
      </label>
    </form>
    ${s.error ? `<div class="form__error redeem__error">${escapeHtml(s.error)}</div>` : ''}
    ${action}
  </div>`;
}

// Typing goes on where the text ends, also after a redraw.
function focusAtEnd(field) {
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
}

export function updateCells(root, code) {
  root.querySelectorAll('.redeem__cell').forEach((cell, i) => {
    cell.textContent = code[i] ?? '';
    cell.classList.toggle('redeem__cell--filled', i < code.length);
    cell.classList.toggle('redeem__cell--caret', i === Math.min(code.length, CODE_LENGTH - 1));
  });
}

export function openRedeemOverlay(root, onRedeemed, onPlans, onBack) {
  const s = newRedeemState();
  const overlay = openOverlay(root, () => redeemMarkup(s), () => {
    wire();
    updateCells(root, s.code);
    if (!s.busy) focusAtEnd(root.querySelector('#redeem-field'));
  });
  const draw = overlay.draw;

  function end(callback, ...args) {
    overlay.ended = true;
    callback(...args);
  }

  async function submit() {
    if (s.code.length !== CODE_LENGTH) {
      s.error = 'В коде четыре знака после MIRVO-';
      draw();
      return;
    }
    s.busy = true;
    s.error = null;
    draw();
    try {
      const answer = await redeemCode(PREFIX + s.code);
      if (answer?.status === 'granted') {
        s.busy = false;
        // A check still running when the person went back reports its success all the same.
        end(onRedeemed, typeof answer.days === 'number' ? answer.days : DEFAULT_DAYS);
        return;
      }
      s.error = redeemStatusText(answer?.status);
      s.notNew = answer?.status === 'not_new';
    } catch (err) {
      s.error = redeemFailureText(err);
    }
    s.busy = false;
    draw();
  }

  function typed(field) {
    const clean = cleanTyped(field.value);
    if (clean !== field.value) field.value = clean;
    s.code = clean;
    updateCells(root, clean);
    if (s.error !== null) {
      s.error = null;
      const line = root.querySelector('.redeem__error');
      leaveThen(line, () => line?.remove());
    }
  }

  function wire() {
    root.querySelector('#back').addEventListener('click', () => {
      if (!overlay.ended) end(onBack);
    });
    root.querySelector('#redeem-plans')?.addEventListener('click', () => {
      if (!overlay.ended) end(onPlans);
    });
    root.querySelector('#redeem-form').addEventListener('submit', (event) => {
      event.preventDefault();
      if (!s.busy) submit();
    });
    const field = root.querySelector('#redeem-field');
    field.addEventListener('input', () => typed(field));
    takeOverPaste(field, extractFriendCode, (code) => {
      field.value = code;
      typed(field);
    });
  }

  draw();
}
