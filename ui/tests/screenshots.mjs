#!/usr/bin/env node
// Takes a screenshot of every screen and overlay at the window's size, at each breakpoint of the
// style sheet and with reduced motion, and a contact sheet per screen for the review:
//   node ui/tests/screenshots.mjs OUT_DIR [screen-name-filter]
// Needs a page build (MIRVEL_PAGE_DIST, or dist/ at the repository root).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { startHarness } from './harness/browser.mjs';
import { SCREENS, VIEWPORTS, openScreen } from './screens.mjs';
import { motionsOver } from './harness/page-helpers.mjs';

const out = resolve(process.argv[2] ?? 'screenshots');
const filter = process.argv[3] ? new RegExp(process.argv[3]) : null;
mkdirSync(out, { recursive: true });

const variants = [
  ...VIEWPORTS.map((v) => ({ ...v, reducedMotion: 'no-preference' })),
  { ...VIEWPORTS[0], name: 'reduced-motion', reducedMotion: 'reduce' },
];

// One harness a variant: the screens of a variant run one after the other on its own API stand-in.
const harnesses = await Promise.all(variants.map(() => startHarness()));
const h = harnesses[0];
const problems = [];

async function shoot(screen, variant, harness) {
  const file = join(out, `${screen.name}--${variant.name}.png`);
  const { page, backend, context, errors } = await openScreen(harness, screen, variant);
  try {
    await screen.go(page, { backend });
    // No hover left over from the last click, and its fade run out.
    await page.mouse.move(0, 0);
    await motionsOver(250);
    await page.screenshot({ path: file, animations: 'disabled' });
    for (const err of errors) problems.push(`${screen.name} at ${variant.name}: ${err.message}`);
    return file;
  } catch (err) {
    problems.push(`${screen.name} at ${variant.name}: ${err.message.split('\n')[0]}`);
    return null;
  } finally {
    await context.close();
  }
}

// One sheet per screen: its variants side by side at half size, for looking at them together.
async function contactSheet(screen, files) {
  const cells = files.map(({ variant, file }) => file
    ? `<figure><img src="${pathToFileURL(file)}" style="width:${variant.width / 2}px"><figcaption>${variant.name}</figcaption></figure>`
    : `<figure><div class="missing">—</div><figcaption>${variant.name} (failed)</figcaption></figure>`).join('');
  const html = `<!doctype html><meta charset="utf-8"><style>
    body{margin:0;padding:12px;background:#444;font:12px sans-serif;color:#fff;display:flex;gap:12px;align-items:flex-start;width:max-content}
    figure{margin:0} img{display:block;border:1px solid #000} .missing{width:200px;height:200px;background:#600}</style>${cells}`;
  const page = await h.browser.newPage();
  const sheet = join(out, `sheet--${screen.name}.html`);
  writeFileSync(sheet, html);
  await page.goto(pathToFileURL(sheet).href);
  await page.screenshot({ path: join(out, `sheet--${screen.name}.png`), fullPage: true });
  await page.close();
}

try {
  const screens = SCREENS.filter((s) => !filter || filter.test(s.name));
  const shots = await Promise.all(variants.map(async (variant, v) => {
    const files = [];
    for (const screen of screens) files.push(await shoot(screen, variant, harnesses[v]));
    return files;
  }));
  for (const [i, screen] of screens.entries()) {
    await contactSheet(screen, variants.map((variant, v) => ({ variant, file: shots[v][i] })));
    console.log(`${screen.name}: ${shots.filter((files) => files[i]).length} of ${variants.length}`);
  }
} finally {
  await Promise.all(harnesses.map((harness) => harness.close()));
}
if (problems.length > 0) {
  console.error(problems.join('\n'));
  process.exitCode = 1;
}
