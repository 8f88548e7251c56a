// The settings tab: start with Windows, connect at start, the version and a hand-started update
// check.
import { appVersion, autostartEnabled, setAutostart } from './bridge.js';
import { KEYS, readText, removeKey, writeText } from './storage.js';
import { escapeHtml, mascotMark } from './util.js';

export function loadAutoconnect() {
  return readText(KEYS.autoconnect) === '1';
}

export function saveAutoconnect(on) {
  if (on) writeText(KEYS.autoconnect, '1');
  else removeKey(KEYS.autoconnect);
}

export function switchMarkup(id, title, note, on) {
  return `<label class="switch" for="${id}">
      <span class="switch__text"><span class="switch__title">${title}</span><span class="card__note">${note}</span></span>
      <input type="checkbox" class="switch__input" id="${id}"${on ? ' checked' : ''}>
      <span class="switch__track" aria-hidden="true"><span class="switch__knob"></span></span>
    </label>`;
}

function resultMarkup(s) {
  if (s.checking || !s.checked) return '';
  if (s.checked.state === 'found') {
    return `<div class="card__row card__row--split"><div class="card__note">Есть версия ${escapeHtml(s.checked.version)}</div>`
      + '<button type="button" id="do-update" class="button-outline button-outline--small">Обновить</button></div>';
  }
  if (s.checked.state === 'fresh') return '<div class="card__row"><div class="card__note">У вас последняя версия</div></div>';
  return '<div class="card__note">Не удалось проверить — нет связи с сервером</div>';
}

// Built from the state alone, so the browser preview can show it.
export function settingsMarkup(s) {
  return `<div class="page page--mirvo-corner page--settings">
      <h1 class="page__title">Настройки</h1>
      ${s.error ? `<div class="form__error">${escapeHtml(s.error)}</div>` : ''}
      <section class="card">
        ${switchMarkup('autostart', 'Запускать вместе с Windows', 'Окно откроется при входе в систему. Туннель поднимает служба - он работает и без этой настройки.', s.autostart)}
        <div class="card__divider"></div>
        ${switchMarkup('autoconnect', 'Подключаться при запуске', 'Как только приложение открылось и подписка активна - защита включится сама.', s.autoconnect)}
      </section>
      <section class="card">
        <div class="card__label">О программе</div>
        <div class="card__row card__row--split">
          <div><div class="card__value card__value--plain">Mirvel для Windows</div><div class="card__note">версия ${escapeHtml(s.version)}</div></div>
          <button type="button" id="check-update" class="button-outline button-outline--small"${s.checking ? ' disabled' : ''}>${s.checking ? 'Проверяем…' : 'Проверить обновления'}</button>
        </div>
        ${resultMarkup(s)}
      </section>
      ${mascotMark('sleep')}
    </div>`;
}

export function renderSettings(container, updater) {
  const pending = updater.pending();
  const s = {
    autostart: false,
    autoconnect: loadAutoconnect(),
    version: '—',
    error: null,
    checking: false,
    checked: pending ? { state: 'found', version: pending.version } : null,
  };

  // A late answer after the person left the tab draws nothing.
  const tab = container.dataset.tab;
  function draw() {
    if (!container.isConnected || container.dataset.tab !== tab) return;
    container.innerHTML = settingsMarkup(s);
    wire();
  }

  function wire() {
    const autostart = container.querySelector('#autostart');
    autostart.addEventListener('change', async () => {
      const wanted = autostart.checked;
      s.error = null;
      try {
        await setAutostart(wanted);
        s.autostart = wanted;
      } catch (err) {
        // A refusal of the command is a bare text; only an error object has words for people.
        s.error = err instanceof Error ? err.message : 'Не удалось изменить автозапуск';
      }
      draw();
    });
    const autoconnect = container.querySelector('#autoconnect');
    autoconnect.addEventListener('change', () => {
      s.autoconnect = autoconnect.checked;
      saveAutoconnect(s.autoconnect);
      draw();
    });
    container.querySelector('#check-update').addEventListener('click', async () => {
      if (s.checking) return;
      s.checking = true;
      s.checked = null;
      draw();
      try {
        s.checked = await updater.check();
      } catch {
        s.checked = { state: 'failed' };
      }
      s.checking = false;
      draw();
    });
    container.querySelector('#do-update')?.addEventListener('click', () => updater.apply());
  }

  draw();
  (async () => {
    try {
      s.autostart = (await autostartEnabled()) === true;
    } catch {
      s.error = 'Не удалось прочитать настройку автозапуска';
      s.autostart = false;
    }
    try {
      s.version = String(await appVersion());
    } catch {
      // the version stays "—"
    }
    draw();
  })();
}
