// The bypass lists tab: the mode choice, the programs and sites with their switches, the site
// field, the file dialog and the running-programs picker.
import { listProcesses, openFileDialog } from './bridge.js';
import { escapeAttr, mascotMark, modeNames } from './util.js';
import { icon } from './icons.js';
import { leaveThen } from './leave.js';
import {
  EXAMPLE_SITE, readBypassApps, readBypassSites, bypassOnly, switchedOffEntries, normalizeSiteInput,
  appDisplayName, addBypassApp, addBypassSite, removeBypassApp, removeBypassSite, switchBypassEntry,
  setBypassOnly,
} from './bypass-lists.js';

const BIN = icon('bin');
const DIALOG_OPTIONS = Object.freeze({
  multiple: false,
  title: 'Выберите программу',
  filters: [{ name: 'Программы', extensions: ['exe'] }],
});
const DIALOG_FAILED = 'Не удалось открыть выбор программы';
const PROCESSES_FAILED = 'Не удалось получить список программ';

// Ampersand, angle brackets and both quotes: every inserted text of this tab.
const esc = (text) => escapeAttr(text).replace(/'/g, '&#39;');

const failureText = (failure, fallback) => (failure instanceof Error && failure.message ? failure.message : fallback);

// The drawing late answers (the process list, the dialog) may go to.
let shown = null;

function switchMarkup(kind, entry, on) {
  const label = (on ? 'Выключить' : 'Включить') + ' ' + entry;
  return '<label class="switch switch--bare">'
    + `<input type="checkbox" class="switch__input" data-switch="${kind}" data-entry="${esc(entry)}" aria-label="${esc(label)}"${on ? ' checked' : ''}>`
    + '<span class="switch__track"><span class="switch__knob"></span></span></label>';
}

function removeMarkup(kind, entry, shownName) {
  return `<button type="button" class="icon-button" data-remove="${kind}" data-entry="${esc(entry)}" title="Убрать из списка"`
    + ` aria-label="${esc('Убрать ' + shownName + ' из списка')}">${BIN}</button>`;
}

function appRow(entry, off) {
  return '<div class="list-row"><div class="list-row__text">'
    + `<span class="list-row__name">${esc(appDisplayName(entry))}</span><span class="list-row__file">${esc(entry)}</span></div>`
    + switchMarkup('app', entry, !off.has(entry)) + removeMarkup('app', entry, appDisplayName(entry)) + '</div>';
}

function siteRow(entry, off) {
  return `<div class="list-row"><div class="list-row__text"><span class="list-row__name">${esc(entry)}</span></div>`
    + switchMarkup('site', entry, !off.has(entry)) + removeMarkup('site', entry, entry) + '</div>';
}

function modeChoice(mode, on, title, note) {
  return `<button type="button" class="mode-choice${on ? ' mode-choice--on' : ''}" data-mode="${mode}" aria-pressed="${on}">`
    + `<span class="mode-choice__title">${title}</span><span class="mode-choice__note">${note}</span></button>`;
}

function noticeMarkup(tab) {
  let text;
  if (tab.mode === 'proxy') {
    text = 'Сейчас выбран режим «' + modeNames.proxy + '» - в нём через VPN идёт то,'
      + ' что спрашивает настройки системы. Игры их не спрашивают и туда не попадают, так что'
      + ' список ни на что не влияет. Он заработает в режиме «' + modeNames.tun + '».';
  } else if (tab.dirty) {
    text = 'Список изменился - защита переподключается сама, чтобы новые правила заработали. Это занимает пару секунд.';
  } else {
    return '';
  }
  return `<div class="card notice"><p class="card__note">${esc(text)}</p></div>`;
}

// What the picker lists for the current search text.
export function pickerMatches(entries, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (q === '') return entries;
  return entries.filter((entry) => entry.name.includes(q)
    || appDisplayName(entry.name).toLowerCase().includes(q)
    || (typeof entry.title === 'string' && entry.title.toLowerCase().includes(q)));
}

function pickerListMarkup(tab) {
  if (tab.picker.length === 0) {
    return '<p class="picker__empty">Список пуст. Программу, которая не запущена, можно добавить кнопкой «Указать файл».</p>';
  }
  const matches = pickerMatches(tab.picker, tab.query);
  if (matches.length === 0) {
    return `<p class="picker__empty">Ничего не нашлось по запросу «${esc(tab.query.trim())}».</p>`;
  }
  return matches.map((entry) => {
    const title = typeof entry.title === 'string' && entry.title !== '' ? entry.title : appDisplayName(entry.name);
    const file = entry.name + (Number(entry.count) > 1 ? ' · ' + Number(entry.count) : '');
    return `<button type="button" class="picker__row" data-pick="${esc(entry.name)}">`
      + `<span class="picker__name">${esc(title)}</span><span class="picker__file">${esc(file)}</span></button>`;
  }).join('');
}

function pickerMarkup(tab) {
  if (tab.picker === null) return '';
  return '<div class="picker-backdrop"><div class="picker" role="dialog" aria-modal="true" aria-label="Выбор программы">'
    + '<div class="picker__head"><span class="card__label">Запущенные программы</span>'
    + '<button type="button" id="picker-close" class="link-quiet link-quiet--paired">Закрыть</button></div>'
    + `<input type="text" id="picker-search" class="field" placeholder="Поиск по названию" autocomplete="off" spellcheck="false" value="${esc(tab.query)}">`
    + `<div class="picker__list" id="picker-list">${pickerListMarkup(tab)}</div></div></div>`;
}

function pageMarkup(tab) {
  const off = switchedOffEntries();
  const side = tab.only ? 'Через VPN' : 'Мимо VPN';
  const appsEmpty = tab.only
    ? 'Пока никого - значит через VPN не идёт ни одна программа.'
    : 'Пока никого. Через VPN идёт всё - в том числе игры, которым это только мешает.';
  const sitesEmpty = tab.only
    ? 'Пока пусто - значит через VPN не идёт ни один сайт.'
    : 'Пока пусто. Сюда стоит добавить банк и госуслуги: из-за границы они часто не пускают.';
  const apps = tab.apps.length ? tab.apps.map((entry) => appRow(entry, off)).join('') : `<p class="card__note">${appsEmpty}</p>`;
  const sites = tab.sites.length ? tab.sites.map((entry) => siteRow(entry, off)).join('') : `<p class="card__note">${sitesEmpty}</p>`;
  return '<div class="page page--mirvo-corner page--apps">'
    + '<h1 class="page__title">Обход</h1>'
    + (tab.error === null ? '' : `<p class="form__error">${esc(tab.error)}</p>`)
    + '<div class="card"><div class="card__label">Что идёт через VPN</div><div class="mode-choices">'
    + modeChoice('all', !tab.only, 'Всё, кроме списка', 'Обычный режим. Список ходит напрямую.')
    + modeChoice('only', tab.only, 'Только список', 'Остальное идёт напрямую, мимо VPN.')
    + '</div></div>'
    + `<div class="card"><div class="card__label">${side} · программы</div>${apps}<div class="card__divider"></div>`
    + '<div class="list-add"><button type="button" id="pick-process" class="button-outline button-outline--small">Выбрать запущенную</button>'
    + '<button type="button" id="add-app" class="link-quiet">Указать файл</button></div></div>'
    + `<div class="card"><div class="card__label">${side} · сайты</div>${sites}<div class="card__divider"></div>`
    + '<div class="site-form"><input type="text" id="site-input" class="field field--inline" autocomplete="off" spellcheck="false"'
    + ` placeholder="${EXAMPLE_SITE} или ссылка на сайт">`
    + '<button type="button" id="add-site" class="button-outline button-outline--small">Добавить</button></div>'
    + `<p class="card__note">Поддомены попадают вместе с сайтом: добавили ${EXAMPLE_SITE} - под правило идут и online.${EXAMPLE_SITE}, и api.${EXAMPLE_SITE}.</p>`
    + '</div>'
    + noticeMarkup(tab)
    + pickerMarkup(tab)
    + mascotMark('portal')
    + '</div>';
}

function draw(tab) {
  const { panel } = tab;
  tab.apps = readBypassApps();
  tab.sites = readBypassSites();
  tab.only = bypassOnly();
  panel.innerHTML = pageMarkup(tab);
  wire(tab);
  if (tab.picker !== null) {
    const search = panel.querySelector('#picker-search');
    search.focus();
    search.setSelectionRange(search.value.length, search.value.length);
  }
}

function drawLater(tab) {
  if (shown === tab && tab.panel.isConnected && tab.panel.dataset.tab === 'apps') draw(tab);
}

// The callback may start a rebuild of the tunnel, which draws the shell anew at once; this
// drawing, with its change notice, then stands until the rebuild ends and draws again.
function changed(tab) {
  tab.dirty = true;
  tab.onChanged();
  shown = tab;
  drawLater(tab);
}

function addProgram(tab, pathOrName) {
  if (addBypassApp(pathOrName)) changed(tab);
}

function addSiteFromField(tab) {
  const field = tab.panel.querySelector('#site-input');
  const typed = field.value.trim();
  if (typed === '') return;
  const host = normalizeSiteInput(typed);
  if (host === '') {
    tab.error = '«' + typed + '» не похоже на адрес сайта. Нужен домен: ' + EXAMPLE_SITE + ' или ссылка на него.';
    draw(tab);
    return;
  }
  const hadError = tab.error !== null;
  tab.error = null;
  field.value = '';
  if (addBypassSite(host)) changed(tab);
  else if (hadError) draw(tab);
}

async function addFromFile(tab) {
  const hadError = tab.error !== null;
  tab.error = null;
  let path;
  try {
    path = await openFileDialog(DIALOG_OPTIONS);
  } catch (failure) {
    tab.error = failureText(failure, DIALOG_FAILED);
    drawLater(tab);
    return;
  }
  // The chosen file is kept even when the tab was drawn anew while the dialog was open.
  if (typeof path === 'string' && addBypassApp(path)) {
    changed(tab);
  } else if (hadError) {
    drawLater(tab);
  }
}

async function openPicker(tab) {
  tab.error = null;
  const loading = [];
  tab.picker = loading;
  tab.query = '';
  draw(tab);
  let entries;
  try {
    entries = await listProcesses();
  } catch (failure) {
    if (tab.picker !== loading) return;
    tab.picker = null;
    tab.error = failureText(failure, PROCESSES_FAILED);
    drawLater(tab);
    return;
  }
  // Closed, or opened again, while the list was on its way.
  if (tab.picker !== loading) return;
  const listed = new Set(readBypassApps());
  tab.picker = (Array.isArray(entries) ? entries : [])
    .filter((entry) => entry && typeof entry.name === 'string' && !listed.has(entry.name));
  drawLater(tab);
}

function redrawPickerList(tab) {
  const list = tab.panel.querySelector('#picker-list');
  if (!list) return;
  list.innerHTML = pickerListMarkup(tab);
  wirePickerRows(tab, list);
}

function wirePickerRows(tab, list) {
  for (const row of list.querySelectorAll('[data-pick]')) {
    row.addEventListener('click', () => {
      tab.picker = null;
      tab.query = '';
      if (addBypassApp(row.dataset.pick)) changed(tab);
      else draw(tab);
    });
  }
}

function wire(tab) {
  const { panel } = tab;
  for (const choice of panel.querySelectorAll('[data-mode]')) {
    choice.addEventListener('click', () => {
      if (setBypassOnly(choice.dataset.mode === 'only')) changed(tab);
    });
  }
  for (const box of panel.querySelectorAll('[data-switch]')) {
    box.addEventListener('change', () => {
      switchBypassEntry(box.dataset.entry, box.checked);
      changed(tab);
    });
  }
  for (const button of panel.querySelectorAll('[data-remove]')) {
    button.addEventListener('click', () => {
      if (button.dataset.remove === 'app') removeBypassApp(button.dataset.entry);
      else removeBypassSite(button.dataset.entry);
      changed(tab);
    });
  }
  panel.querySelector('#pick-process').addEventListener('click', () => {
    openPicker(tab).catch(() => {});
  });
  panel.querySelector('#add-app').addEventListener('click', () => {
    addFromFile(tab).catch(() => {});
  });
  panel.querySelector('#add-site').addEventListener('click', () => addSiteFromField(tab));
  panel.querySelector('#site-input').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    addSiteFromField(tab);
  });
  if (tab.picker === null) return;
  const backdrop = panel.querySelector('.picker-backdrop');
  panel.querySelector('#picker-close').addEventListener('click', () => {
    leaveThen(backdrop, () => {
      if (shown !== tab || tab.picker === null) return;
      tab.picker = null;
      tab.query = '';
      drawLater(tab);
    });
  });
  panel.querySelector('#picker-search').addEventListener('input', (e) => {
    tab.query = e.target.value;
    redrawPickerList(tab);
  });
  wirePickerRows(tab, panel.querySelector('#picker-list'));
}

export function renderBypass(panel, tunnelMode, onChanged) {
  const tab = {
    panel,
    onChanged,
    apps: [],
    sites: [],
    only: bypassOnly(),
    mode: tunnelMode === 'proxy' ? 'proxy' : 'tun',
    dirty: false,
    picker: null,
    query: '',
    error: null,
  };
  shown = tab;
  draw(tab);
}
