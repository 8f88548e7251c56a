// The page's inline outline icons: 24-unit drawings stroked in the text colour, so a state class
// that changes `color` recolours them. Sizes come from the style sheet.

const drawings = {
  // Rail tabs.
  home: '<path d="M3.5 10.5 12 3.5l8.5 7"/><path d="M5.5 9v10.5h13V9"/><path d="M10 19.5v-5h4v5"/>',
  channels: '<rect x="3.5" y="4.5" width="17" height="6" rx="2"/><rect x="3.5" y="13.5" width="17" height="6" rx="2"/>'
    + '<circle cx="7" cy="7.5" r=".9" fill="currentColor"/><circle cx="7" cy="16.5" r=".9" fill="currentColor"/>',
  apps: '<path d="M12 20.5V14"/><path d="M12 14c0-3.2-5-3.6-5-7.5"/><path d="M12 14c0-3.2 5-3.6 5-7.5"/>'
    + '<circle cx="7" cy="4.5" r="2"/><circle cx="17" cy="4.5" r="2"/>',
  cabinet: '<circle cx="12" cy="8" r="3.5"/><path d="M5 20c.8-3.6 3.6-5.5 7-5.5s6.2 1.9 7 5.5"/>',
  settings: '<circle cx="12" cy="12" r="3"/>'
    + '<path d="M12 6.4V3.6M16.85 9.2l2.42-1.4M16.85 14.8l2.42 1.4M12 17.6v2.8M7.15 14.8l-2.42 1.4M7.15 9.2 4.73 7.8"/>',
  // The power button: a stroke from the top into an open circle.
  power: '<path d="M12 3v8"/><path d="M7.5 7.64A7 7 0 1 0 16.5 7.64"/>',
  // Remove buttons of the bypass lists.
  bin: '<path d="M4.5 7h15"/><path d="M9.5 7V5a1 1 0 0 1 1-1h3a1 1 0 0 1 1 1v2"/>'
    + '<path d="M6.5 7l.8 12a1.5 1.5 0 0 0 1.5 1.4h6.4a1.5 1.5 0 0 0 1.5-1.4l.8-12"/><path d="M10 11v6M14 11v6"/>',
  // The subscription id chip: copy, then a check mark once copied.
  copy: '<rect x="8.5" y="8.5" width="12" height="12" rx="2.5"/>'
    + '<path d="M15.5 8.5V6a2.5 2.5 0 0 0-2.5-2.5H6A2.5 2.5 0 0 0 3.5 6v7A2.5 2.5 0 0 0 6 15.5h2.5"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
};

export const iconNames = Object.freeze(Object.keys(drawings));

// Markup of one icon, decorative (hidden from assistive technology). `className` is one of the
// page's own class names, never outside text.
export function icon(name, className = '') {
  const drawing = drawings[name];
  if (drawing === undefined) throw new Error(`unknown icon: ${name}`);
  const classAttribute = className ? ` class="${className}"` : '';
  return `<svg${classAttribute} viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor"`
    + ` stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">`
    + `${drawing}</svg>`;
}
