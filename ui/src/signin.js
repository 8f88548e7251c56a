// The sign-in overlay: an e-mail address, a one-time code sent to it, and the free trial offer.
// Nothing is stored on the device: the server ties the address to the device's token.
import { ApiError, confirmEmailCode, sendEmailCode, startTrial } from './api.js';
import { openOverlay } from './overlay.js';
import { escapeAttr, escapeHtml, mascotMark, sixDigitCode, takeOverPaste } from './util.js';

const EMAIL_PATTERN = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
const CODE_PATTERN = /^\d{6}$/;
const HAS_SUBSCRIPTION = 'На этом устройстве уже есть своя активная подписка';

export function validEmail(text) {
  return EMAIL_PATTERN.test(text);
}

export function sendCodeErrorText(err) {
  if (!(err instanceof ApiError)) return 'Не удалось отправить код';
  switch (err.code) {
    case 'bad_email': return 'Проверьте адрес почты';
    case 'too_soon': return 'Код уже отправлен. Проверьте почту или подождите полминуты.';
    case 'device_has_subscription': return HAS_SUBSCRIPTION;
    case 'mail_failed': return 'Письмо не ушло. Попробуйте ещё раз через минуту.';
    case 'offline': return 'Нет связи с сервером: ' + err.message;
    case 'blocked': return err.message;
    default: return 'Не удалось отправить код: ' + err.code;
  }
}

const DEVICE_LINK_TEXTS = {
  device_has_subscription: HAS_SUBSCRIPTION,
  device_limit: 'К подписке уже подключены три устройства. Откройте Mirvel на том, где оплачивали подписку, и отключите лишнее в Кабинете.',
  device_linked_elsewhere: 'Это устройство уже подключено к другой подписке.',
  replace_would_lose_subscription: 'Это устройство и так подключено к этой подписке.',
  link_failed: 'К этому устройству уже подключено другое. Отключите его в Кабинете и попробуйте снова.',
};

// Confirming goes by the HTTP status; only a conflict looks at the server's code.
export function confirmErrorText(err) {
  if (!(err instanceof ApiError)) return 'Неверный код';
  switch (err.status) {
    case 410: return 'Код устарел, запросите новый';
    case 429: return 'Слишком много попыток. Запросите новый код.';
    case 409: return Object.hasOwn(DEVICE_LINK_TEXTS, err.code) ? DEVICE_LINK_TEXTS[err.code] : HAS_SUBSCRIPTION;
    case 500: return 'Что-то сломалось на нашей стороне. Напишите в поддержку.';
    default: return 'Неверный код';
  }
}

const TRIAL_TEXTS = {
  trial_used: 'Пробный период на этом устройстве уже был',
  has_subscription: 'Подписка уже активна',
  too_many_trials: 'Слишком много пробных периодов с этого адреса. Попробуйте позже.',
  linked_device: 'Это устройство подключено к чужой подписке — пробный период ему не нужен',
};

export function trialErrorText(err) {
  if (err instanceof ApiError && Object.hasOwn(TRIAL_TEXTS, err.code)) return TRIAL_TEXTS[err.code];
  return 'Не удалось выдать пробный период';
}

export function newLoginState(offerTrial = true) {
  return { step: 'email', email: '', typed: '', mode: 'bind', busy: false, error: null, offerTrial, code: '' };
}

const disabledIf = (on) => (on ? ' disabled' : '');

function errorLine(s) {
  return s.error ? `<div class="form__error">${escapeHtml(s.error)}</div>` : '';
}

function emailStepMarkup(s) {
  const trial = s.offerTrial
    ? `<section class="trial-offer">
        <div class="trial-offer__text">
          <div class="trial-offer__title">3 дня бесплатно</div>
          <div class="trial-offer__note">Без карты и без оплаты — просто попробовать.</div>
        </div>
        <button type="button" id="trial" class="button-main button-main--compact"${disabledIf(s.busy)}>Попробовать</button>
      </section>`
    : '';
  return `<main class="screen screen--form">
    <button type="button" id="back" class="link-back">← Назад</button>
    <h1 class="form__title">Вход по почте</h1>
    <p class="form__note">Пароля нет — пришлём код на почту. По ней же вы вернёте подписку, если переустановите систему или смените компьютер.</p>
    <form id="form" class="form" novalidate>
      <input id="field" class="field" type="email" inputmode="email" autocomplete="email" placeholder="name@example.ru" value="${escapeAttr(s.typed)}"${disabledIf(s.busy)}>
      ${errorLine(s)}
      <button type="submit" class="button-main"${disabledIf(s.busy)}>${s.busy ? 'Отправляем…' : 'Прислать код'}</button>
    </form>
    ${trial}
    ${mascotMark('key')}
  </main>`;
}

function codeStepMarkup(s) {
  const link = s.mode === 'link';
  const accent = link
    ? '<p class="form__note form__note--accent">Эта почта уже привязана к подписке. После входа она заработает и здесь — прежнее устройство продолжит работать.</p>'
    : '';
  return `<main class="screen screen--form">
    <button type="button" id="back" class="link-back">← Назад</button>
    <h1 class="form__title">${link ? 'Код для входа' : 'Код из письма'}</h1>
    <p class="form__note">Отправили код на ${escapeHtml(s.email)}</p>
    ${accent}
    <form id="form" class="form" novalidate>
      <input id="field" class="field field--code" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="6" placeholder="000000" value="${escapeAttr(s.code)}"${disabledIf(s.busy)}>
      ${errorLine(s)}
      <button type="submit" class="button-main"${disabledIf(s.busy)}>${s.busy ? 'Проверяем…' : 'Войти'}</button>
    </form>
    <button type="button" id="again" class="link-quiet"${disabledIf(s.busy)}>Ввести другую почту</button>
  </main>`;
}

// Built from the overlay state alone, so the browser preview can show any step.
export function loginMarkup(s) {
  return s.step === 'code' ? codeStepMarkup(s) : emailStepMarkup(s);
}

export function openLoginOverlay(root, onDone, onBack, offerTrial = true) {
  const s = newLoginState(offerTrial);
  const overlay = openOverlay(root, () => loginMarkup(s), wireAndFocus);
  const draw = overlay.draw;

  function wireAndFocus() {
    wire();
    const field = root.querySelector('#field');
    if (!field) return;
    field.focus();
    // Typing goes on where the text ends, also after a redraw; an e-mail field has no caret to set.
    if (field.type === 'text') field.setSelectionRange(field.value.length, field.value.length);
  }

  function finish(callback) {
    if (overlay.ended) return;
    overlay.ended = true;
    callback();
  }

  // A request still running when the person went back reports its success all the same, once.
  let doneCalled = false;
  function succeed() {
    overlay.ended = true;
    if (doneCalled) return;
    doneCalled = true;
    onDone();
  }

  async function sendCode() {
    s.typed = (root.querySelector('#field')?.value ?? s.typed).trim();
    if (!validEmail(s.typed)) {
      s.error = 'Проверьте адрес почты';
      draw();
      return;
    }
    const address = s.typed;
    s.busy = true;
    s.error = null;
    draw();
    try {
      const answer = await sendEmailCode(address);
      s.email = address;
      s.mode = typeof answer?.mode === 'string' ? answer.mode : 'bind';
      s.step = 'code';
      s.error = null;
    } catch (err) {
      s.error = sendCodeErrorText(err);
      if (err instanceof ApiError && err.code === 'too_soon') {
        s.email = address;
        s.step = 'code';
      }
    }
    s.busy = false;
    draw();
  }

  async function confirm() {
    const field = root.querySelector('#field');
    s.code = (field ? field.value : s.code).trim();
    if (!CODE_PATTERN.test(s.code)) {
      s.error = 'Код состоит из шести цифр';
      draw();
      return;
    }
    s.busy = true;
    s.error = null;
    draw();
    try {
      await confirmEmailCode(s.code);
    } catch (err) {
      s.error = confirmErrorText(err);
      if (err instanceof ApiError && err.code === 'device_has_subscription') s.offerTrial = false;
      s.busy = false;
      draw();
      return;
    }
    succeed();
  }

  async function trial() {
    s.busy = true;
    s.error = null;
    draw();
    try {
      await startTrial();
    } catch (err) {
      s.error = trialErrorText(err);
      s.busy = false;
      draw();
      return;
    }
    succeed();
  }

  function wire() {
    root.querySelector('#back').addEventListener('click', () => finish(onBack));
    root.querySelector('#form').addEventListener('submit', (event) => {
      event.preventDefault();
      if (s.busy) return;
      if (s.step === 'code') confirm();
      else sendCode();
    });
    const field = root.querySelector('#field');
    if (s.step === 'email') {
      field.addEventListener('input', () => {
        s.typed = field.value;
      });
      root.querySelector('#trial')?.addEventListener('click', () => {
        if (!s.busy) trial();
      });
      return;
    }
    field.addEventListener('input', () => {
      s.code = field.value;
    });
    takeOverPaste(field, sixDigitCode, (digits) => {
      s.code = digits;
      draw();
    });
    root.querySelector('#again').addEventListener('click', () => {
      if (s.busy) return;
      s.step = 'email';
      s.typed = s.email;
      s.code = '';
      s.error = null;
      draw();
    });
  }

  draw();
}
