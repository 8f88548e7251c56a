#!/usr/bin/env node
// Prints the brotli-compressed size of the built page's scripts and style sheet (the whole page's
// budget is 80 KB). Builds the page into a temporary folder, or measures the folder given.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const BUDGET = 80 * 1024;
let dist = process.argv[2];
let scratch = null;
if (!dist) {
  scratch = dist = mkdtempSync(join(tmpdir(), 'mirvel-size-'));
  const built = spawnSync(process.execPath, [new URL('./build-page.mjs', import.meta.url).pathname, dist], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (built.status !== 0) process.exit(1);
}
try {
  const assets = join(dist, 'assets');
  let total = 0;
  for (const name of readdirSync(assets).filter((n) => /\.(js|css)$/.test(n)).sort()) {
    const raw = readFileSync(join(assets, name));
    const packed = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    total += packed;
    console.log(`${name.padEnd(28)} ${String(raw.length).padStart(8)} B  brotli ${String(packed).padStart(7)} B`);
  }
  console.log(`scripts and style sheet, brotli: ${total} B (${(total / 1024).toFixed(1)} KB of ${BUDGET / 1024} KB)`);
  if (total >= BUDGET) process.exitCode = 1;
} finally {
  if (scratch) rmSync(scratch, { recursive: true, force: true });
}
