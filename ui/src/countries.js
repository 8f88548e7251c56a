// The country a profile belongs to, read from the first token of its name.

export const countryFlags = Object.freeze({
  '\u{1F1E9}\u{1F1EA}': Object.freeze({ code: 'DE', name: 'Германия' }),
  '\u{1F1EB}\u{1F1EE}': Object.freeze({ code: 'FI', name: 'Финляндия' }),
  '\u{1F1F3}\u{1F1F1}': Object.freeze({ code: 'NL', name: 'Нидерланды' }),
});

export function countryOf(name) {
  const token = String(name ?? '').trim().split(/\s+/u)[0] ?? '';
  const known = Object.hasOwn(countryFlags, token) ? countryFlags[token] : null;
  return known ? { code: known.code, name: known.name } : { code: token, name: token };
}
