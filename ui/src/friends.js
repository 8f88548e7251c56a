// The friends tab: the referral level on its ring, the person's code with the invitation link,
// what was earned, the invitations and a help card.
import { ApiError, fetchReferral } from './api.js';
import { levelProgress, sortedLevels } from './levels.js';
import { KEYS, readSeen, writeText } from './storage.js';
import { daysWord, escapeHtml, levelPicture, pluralRu } from './util.js';

const RING_R = 58;
const RING_C = 2 * Math.PI * RING_R;
const SHARE_FEEDBACK_MS = 1200;

const friendsWord = (n) => pluralRu(n, 'друг', 'друга', 'друзей');
// Server numbers are escaped like any other server text.
const num = (v) => escapeHtml(String(v ?? 0));
const days = (n) => num(n) + ' ' + daysWord(Number(n) || 0);

export function subLine(progress, counted) {
  const { current, next } = progress;
  if (next) {
    return (counted - current.from) + ' из ' + (next.from - current.from) + ' друзей до уровня «' + next.name
      + '» · +' + current.bonus_days + ' ' + daysWord(Number(current.bonus_days) || 0) + ' за друга';
  }
  return 'Высший уровень · +' + current.bonus_days + ' ' + daysWord(Number(current.bonus_days) || 0) + ' за каждого друга';
}

function helpCard(d) {
  const levels = sortedLevels(d).map((l) => escapeHtml(l.name)
    + (Number(l.from) !== 0 ? ' (от ' + num(l.from) + ' друзей)' : '') + ' — +' + num(l.bonus_days)).join(', ');
  return `<section class="card friends-help-card">
      <div class="card__label">Как это работает</div>
      <ol class="friends-steps">
        <li><b>Поделитесь ссылкой.</b> Нажмите «Поделиться» — ссылка-приглашение с вашим кодом скопируется. Отправьте её другу.</li>
        <li><b>Друг получает ${days(d.gift_days)} бесплатно.</b> Он вводит код при первом запуске приложения.</li>
        <li><b>Друг пользуется Mirvel ${days(d.need_days)}</b> — и вам сами приходят дни к подписке.</li>
        <li><b>Растёт уровень Мирвока.</b> Чем больше друзей, тем больше дней за каждого следующего: ${levels}.</li>
      </ol>
    </section>`;
}

function inviteRow(invite) {
  if (invite.status === 'counted') {
    return `<div class="friends-row"><span>Кто-то использовал ваш код</span> <span class="chip chip--done">+${days(invite.bonus_days)}</span></div>`;
  }
  return `<div class="friends-row"><span>Новый друг пробует Mirvel</span> <span class="chip chip--wait">${num(invite.active_days)} из ${num(invite.need_days)} дней</span></div>`;
}

function dataMarkup(d, helpOpen) {
  const progress = levelProgress(d);
  const { current } = progress;
  const counted = Number(d.counted) || 0;
  const invites = Array.isArray(d.invites) ? d.invites : [];
  const track = (Array.isArray(d.levels) && d.levels.length > 0 ? d.levels : [current]).map((l) => {
    const on = l.level === current.level ? ' friends-track__step--on' : '';
    return `<div class="friends-track__step${on}">${escapeHtml(l.name)}${Number(l.from) !== 0 ? ' · ' + num(l.from) : ''}</div>`;
  }).join('');
  const list = invites.length > 0
    ? invites.map(inviteRow).join('')
    : `<div class="card__note">Пока никого. Отправьте код — другу ${days(d.gift_days)}, вам +${num(current.bonus_days)}</div>`;
  return `<div class="friends-help-wrap${helpOpen ? ' friends-help-wrap--open' : ''}" id="friends-help-card">${helpCard(d)}</div>
    <div class="friends-hero">
      <svg class="friends-ring" viewBox="0 0 132 132" width="132" height="132" aria-hidden="true">
        <defs><linearGradient id="friends-grad" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#8f7cf0"/><stop offset="1" stop-color="#8fb0ff"/></linearGradient></defs>
        <circle class="friends-ring__track" cx="66" cy="66" r="${RING_R}" fill="none"/>
        <circle class="friends-ring__arc" id="friends-arc" cx="66" cy="66" r="${RING_R}" fill="none" stroke="url(#friends-grad)"
          stroke-dasharray="${RING_C}" stroke-dashoffset="${RING_C}" data-offset="${RING_C * (1 - progress.fraction)}" transform="rotate(-90 66 66)"/>
      </svg>
      <img class="friends-hero__img" src="${levelPicture(current.level)}" alt="">
    </div>
    <div class="friends-level">${escapeHtml(current.name)}</div>
    <div class="friends-sub">${escapeHtml(subLine(progress, counted))}</div>
    <div class="friends-track">${track}</div>
    <section class="card friends-code">
      <div class="card__note">Ваш код · другу ${days(d.gift_days)} бесплатно</div>
      <div class="friends-code__value">${escapeHtml(d.code)}</div>
      <button type="button" id="friends-share" class="button-grad">Поделиться</button>
    </section>
    <div class="friends-stats">
      <section class="card"><div class="card__value">${num(d.earned_days)}</div><div class="card__note">${daysWord(Number(d.earned_days) || 0)} заработано</div></section>
      <section class="card"><div class="card__value">${num(d.counted)}</div><div class="card__note">${friendsWord(counted)} с Mirvel</div></section>
    </div>
    <section class="card friends-list">
      ${list}
      <div class="card__note friends-list__rule">Друг засчитывается, когда пользуется Mirvel ${days(d.need_days)}</div>
    </section>`;
}

// Built from the data, the error and the help state alone, so the browser preview can show it.
export function friendsMarkup({ data, error, helpOpen }) {
  const help = data
    ? `<button type="button" id="friends-help" class="friends-help${readSeen(KEYS.friendsHelpSeen) ? '' : ' friends-help--new'}" aria-expanded="${helpOpen}" aria-controls="friends-help-card"><span class="friends-help__icon" aria-hidden="true">?</span>Как это работает</button>`
    : '';
  let body;
  if (data) body = dataMarkup(data, helpOpen);
  else if (error) body = `<div class="form__error form__error--row">${escapeHtml(error)} <button type="button" id="friends-retry" class="link-quiet link-quiet--paired">Повторить</button></div>`;
  else body = '<p class="card__note">Загружаем…</p>';
  return `<div class="page page--friends">
      <div class="friends-top"><button type="button" id="friends-back" class="link-back">← Назад</button>${help}</div>
      ${body}
    </div>`;
}

// Fills the ring from empty on its first showing in this tab, so the style sheet animates it.
export function fillRing(root, alreadyShown) {
  const arc = root.querySelector('#friends-arc');
  if (!arc) return false;
  const target = arc.dataset.offset;
  if (!alreadyShown) void arc.getBoundingClientRect();
  arc.style.strokeDashoffset = target;
  return true;
}

export function loadErrorText(err) {
  return err instanceof ApiError && err.code === 'offline' ? 'Нет связи с сервером' : 'Не удалось загрузить программу';
}

export function renderFriends(panel, referral, onBack, onReferral) {
  const t = { data: referral ?? null, error: null, helpOpen: false, ringShown: false };
  let shareTimer = null;

  const showing = () => panel.isConnected && panel.dataset.tab === 'friends';

  function draw() {
    if (!showing()) return;
    panel.innerHTML = friendsMarkup(t);
    wire();
    if (fillRing(panel, t.ringShown)) t.ringShown = true;
  }

  async function load() {
    t.error = null;
    try {
      const answer = await fetchReferral();
      const same = t.data !== null && JSON.stringify(t.data) === JSON.stringify(answer);
      t.data = answer;
      onReferral(answer);
      if (same) return;
    } catch (err) {
      t.error = loadErrorText(err);
    }
    draw();
  }

  function share(button) {
    if (!t.data) return;
    const code = panel.querySelector('.friends-code__value');
    const mark = (ok) => {
      button.classList.remove('button-grad--done', 'button-grad--fail');
      code?.classList.remove('friends-code__value--copied');
      void button.offsetWidth; // restart the animation on every click
      button.classList.add(ok ? 'button-grad--done' : 'button-grad--fail');
      if (ok) code?.classList.add('friends-code__value--copied');
      clearTimeout(shareTimer);
      shareTimer = setTimeout(() => {
        button.classList.remove('button-grad--done', 'button-grad--fail');
        code?.classList.remove('friends-code__value--copied');
      }, SHARE_FEEDBACK_MS);
    };
    const url = String(t.data.share_url ?? '');
    const written = navigator.clipboard?.writeText
      ? Promise.resolve().then(() => navigator.clipboard.writeText(url))
      : Promise.reject(new Error('no clipboard'));
    written.then(() => mark(true), () => mark(false));
  }

  function wire() {
    panel.querySelector('#friends-back').addEventListener('click', () => onBack());
    panel.querySelector('#friends-retry')?.addEventListener('click', load);
    const help = panel.querySelector('#friends-help');
    help?.addEventListener('click', () => {
      t.helpOpen = !t.helpOpen;
      writeText(KEYS.friendsHelpSeen, '1');
      help.classList.remove('friends-help--new');
      help.setAttribute('aria-expanded', String(t.helpOpen));
      panel.querySelector('.friends-help-wrap')?.classList.toggle('friends-help-wrap--open', t.helpOpen);
    });
    const shareButton = panel.querySelector('#friends-share');
    shareButton?.addEventListener('click', () => share(shareButton));
  }

  draw();
  load();
}
