#!/usr/bin/env node
// Builds the page into the folder given as the only argument, for the page tests.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('..', import.meta.url));
const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: build-page.mjs OUT_DIR');
  process.exit(2);
}
if (!existsSync(new URL('../node_modules/vite', import.meta.url))) {
  console.error('the page\'s packages are missing: run "npm ci" in ui/ (scripts/test.sh does)');
  process.exit(1);
}
const { build } = await import('vite');
await build({ root: ui, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
console.log('page built into ' + outDir);
