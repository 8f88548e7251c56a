// A plain page for a view whose own module has not been written yet.
import { escapeHtml } from './util.js';

export function placeholderPage(kind, title, { back = false } = {}) {
  return `<div class="page page--${kind}">`
    + (back ? '<button type="button" id="back" class="link-back">← Назад</button>' : '')
    + `<h1 class="page__title">${escapeHtml(title)}</h1>`
    + '<p class="form__note">Раздел скоро появится.</p></div>';
}

export function wireBack(root, onBack) {
  root.querySelector('#back')?.addEventListener('click', () => onBack());
}
