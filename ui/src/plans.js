// The plans overlay: the server's plans, an order for one of them, the payment page in the default
// browser (where the bank's real address is visible) and the wait until the server sees it paid.
import { ApiError, createOrder, fetchOrder, fetchPlans } from './api.js';
import { logLine } from './bridge.js';
import { openOverlay } from './overlay.js';
import { copyWithFeedback, escapeAttr, escapeHtml, failureText, mascotMark } from './util.js';

export const POLL_MS = 3000;
export const LONGEST_WAIT_MS = 900000;

const TIMEOUT_TEXT = 'Оплата не подтвердилась. Если деньги списались - напишите в поддержку.';

// Exactly the longest wait still sends its check; the first tick past it ends the wait.
export function waitExpired(startedAt, now) {
  return now - startedAt > LONGEST_WAIT_MS;
}

export function orderErrorText(err) {
  if (!(err instanceof ApiError)) return 'Не удалось создать заказ';
  switch (err.code) {
    case 'bad_plan': return 'Такого тарифа больше нет';
    case 'payment_failed': return 'Платёжный сервис не отвечает. Попробуйте через минуту.';
    case 'offline': return 'Нет связи с сервером';
    default: return 'Не удалось создать заказ';
  }
}

const present = (v) => v !== undefined && v !== null && v !== 0;

export function planMarkup(plan, busy) {
  const old = present(plan.oldRub) ? ` <s class="plan__old">${escapeHtml(plan.oldRub)} ₽</s>` : '';
  const badge = present(plan.discountPct) ? `<span class="plan__badge">−${escapeHtml(plan.discountPct)}%</span>` : '';
  return `<button type="button" class="plan${plan.best ? ' plan--best' : ''}" data-plan="${escapeAttr(plan.key)}"${busy ? ' disabled' : ''}>
      <span class="plan__title">${escapeHtml(plan.title)}</span>
      <span class="plan__price">${escapeHtml(plan.amountRub)} ₽${old}</span>
      ${badge}
    </button>`;
}

const errorLine = (s) => (s.error ? `<div class="form__error">${escapeHtml(s.error)}</div>` : '');

function listMarkup(s) {
  let body = '';
  if (Array.isArray(s.plans)) body = `<div class="plans">${s.plans.map((p) => planMarkup(p, s.busy)).join('')}</div>`;
  else if (!s.error) body = '<p class="form__note">Загружаем тарифы…</p>';
  return `<main class="screen screen--form">
    <button type="button" id="back" class="link-back">← Назад</button>
    <h1 class="form__title">Продление</h1>
    ${errorLine(s)}
    ${body}
    <p class="form__note plans__note">Оплата откроется в браузере — так вы увидите адрес банка и замок в адресной строке.</p>
    ${mascotMark('portal')}
  </main>`;
}

// The order exists once the server gave its address, so a browser that did not open must not lose
// the payment: the address is shown to be opened again or copied, and the wait runs all the same.
function waitingMarkup(s) {
  const note = s.openFailed
    ? `<p class="form__note">Браузер не открылся. Откройте страницу оплаты сами: скопируйте адрес и вставьте его в браузер. Как только оплата пройдёт, подписка продлится сама.</p>
    <div class="site-form plans__address"><input type="text" id="pay-url" class="field field--inline" readonly spellcheck="false" aria-label="Адрес страницы оплаты" value="${escapeAttr(s.payUrl)}"><button type="button" id="copy-pay-url" class="button-outline button-outline--small"><span class="button-grad__label">Скопировать</span></button></div>
    <button type="button" id="open-pay-url" class="button-main">Открыть ещё раз</button>`
    : '<p class="form__note">Оплата открылась в браузере. Как только она пройдёт, подписка продлится сама — это окно можно не трогать.</p>';
  return `<main class="screen screen--form">
    <h1 class="form__title">Ждём оплату</h1>
    ${note}
    ${errorLine(s)}
    <button type="button" id="cancel-wait" class="link-quiet">Я передумал</button>
  </main>`;
}

// Built from the overlay state alone, so the browser preview can show either page.
export function plansMarkup(s) {
  return s.waitingFor !== null ? waitingMarkup(s) : listMarkup(s);
}

export function newPlansState() {
  return { plans: null, busy: false, error: null, waitingFor: null, payUrl: null, openFailed: false };
}

async function openInBrowser(url) {
  const { openUrl } = await import('./shell/opener.js');
  await openUrl(url);
}

export function openPlansOverlay(root, onDone, onBack) {
  const s = newPlansState();
  const overlay = openOverlay(root, () => plansMarkup(s), () => wire());
  const draw = overlay.draw;
  let finished = false;
  let poll = null;

  function stopPoll() {
    if (poll === null) return;
    clearInterval(poll.timer);
    poll.live = false;
    poll = null;
  }

  function stop() {
    overlay.ended = true;
    stopPoll();
  }

  // Two overlapping checks may both see the order paid; the overlay ends once.
  function finish() {
    if (finished) return;
    finished = true;
    overlay.ended = true;
    stopPoll();
    onDone();
  }

  function startPoll(orderId) {
    stopPoll();
    const current = { live: true, startedAt: Date.now(), timer: null };
    current.timer = setInterval(() => {
      if (waitExpired(current.startedAt, Date.now())) {
        stopPoll();
        s.waitingFor = null;
        s.error = TIMEOUT_TEXT;
        draw();
        return;
      }
      fetchOrder(orderId).then((answer) => {
        // The answer of a poll that was stopped meanwhile says nothing about this overlay.
        if (current.live && answer?.active === true) finish();
      }, () => {});
    }, POLL_MS);
    poll = current;
  }

  async function buy(key) {
    s.busy = true;
    s.error = null;
    draw();
    try {
      const order = await createOrder(key);
      if (order?.mode === 'mock') {
        finish();
        return;
      }
      // Without an order id a payment could not be followed: as good as no link.
      if (!order?.payUrl || order.orderId === undefined || order.orderId === null) {
        s.error = 'Сервер не дал ссылку на оплату';
      } else if (!String(order.payUrl).startsWith('https://')) {
        // Never handed to the person either: a payment page must come over a protected connection.
        logLine('оплата: сервер дал адрес без https - не открываю');
        s.error = 'Сервер дал ссылку на оплату без защищённого соединения';
      } else {
        s.payUrl = String(order.payUrl);
        s.openFailed = !(await openPayment());
        s.waitingFor = order.orderId;
        startPoll(order.orderId);
      }
    } catch (err) {
      s.error = orderErrorText(err);
    }
    s.busy = false;
    draw();
  }

  async function openPayment() {
    try {
      await openInBrowser(s.payUrl);
      return true;
    } catch (err) {
      logLine('оплата: браузер не открылся - ' + failureText(err));
      return false;
    }
  }

  function wire() {
    if (s.waitingFor !== null) {
      root.querySelector('#cancel-wait').addEventListener('click', () => {
        s.waitingFor = null;
        s.openFailed = false;
        stopPoll();
        draw();
      });
      const copy = root.querySelector('#copy-pay-url');
      // Selected, the address can still be copied by hand.
      copy?.addEventListener('click', () => copyWithFeedback(copy, s.payUrl, () => root.querySelector('#pay-url')?.select()));
      root.querySelector('#open-pay-url')?.addEventListener('click', async () => {
        if (!(await openPayment()) || overlay.ended || s.waitingFor === null) return;
        s.openFailed = false;
        draw();
      });
      return;
    }
    root.querySelector('#back').addEventListener('click', () => {
      stop();
      onBack();
    });
    for (const button of root.querySelectorAll('.plan')) {
      button.addEventListener('click', () => {
        if (!s.busy) buy(button.dataset.plan);
      });
    }
  }

  draw();
  fetchPlans().then((plans) => {
    s.plans = Array.isArray(plans) ? plans : [];
  }, () => {
    s.error = 'Не удалось загрузить тарифы';
  }).then(draw);
  return stop;
}
