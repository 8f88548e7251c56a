#!/usr/bin/env node
// `npm test`: builds the page into a temporary folder and runs every page test against it.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = mkdtempSync(join(tmpdir(), 'mirvel-page-'));
const run = (args, env = {}) => spawnSync(process.execPath, args, { stdio: 'inherit', env: { ...process.env, ...env } }).status;
try {
  if (run([join(here, 'build-page.mjs'), dist]) !== 0) process.exit(1);
  const files = ['unit', 'page'].flatMap((dir) => readdirSync(join(here, dir)).filter((f) => f.endsWith('.test.mjs')).map((f) => join(here, dir, f)));
  process.exitCode = run(['--test', ...files], { MIRVEL_PAGE_DIST: dist });
} finally {
  rmSync(dist, { recursive: true, force: true });
}
