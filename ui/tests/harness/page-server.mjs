// Serves the built page as the shell does: every path of the origin resolves to a file of the
// build or to the start page, and the start page carries the content policy with the scripts'
// hashes. The page's sources are served too under /src/, and an empty page under /__blank, for
// tests that import single modules.
import http from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, existsSync, statSync } from 'node:fs';
import { join, extname, resolve, sep } from 'node:path';

import { SECURITY_POLICY } from '../../generated/app-info.js';

// The product's own policy, so the page is tested under what it meets in the program.
export const POLICY = SECURITY_POLICY;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.json': 'application/json',
};

export function scriptHashes(distDir) {
  const assets = join(distDir, 'assets');
  return readdirSync(assets)
    .filter((name) => name.endsWith('.js'))
    .map((name) => '/assets/' + name)
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))
    .map((key) => "'sha256-" + createHash('sha256').update(readFileSync(join(distDir, key))).digest('base64') + "'");
}

export function pagePolicy(distDir) {
  return POLICY + "; script-src 'self' " + scriptHashes(distDir).join(' ');
}

function inside(root, path) {
  const full = resolve(root, '.' + path);
  return full === root || full.startsWith(root + sep) ? full : null;
}

export async function startPageServer({ distDir, srcDir }) {
  const policy = pagePolicy(distDir);
  const dist = resolve(distDir);
  const src = resolve(srcDir);
  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://page').pathname);
    const sendFile = (file, withPolicy) => {
      const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' };
      if (withPolicy) headers['content-security-policy'] = policy;
      res.writeHead(200, headers);
      res.end(readFileSync(file));
    };
    if (path === '/__blank') {
      res.writeHead(200, { 'content-type': TYPES['.html'], 'content-security-policy': policy });
      return res.end('<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>blank</title></head><body><div id="app"></div></body></html>');
    }
    if (path.startsWith('/src/')) {
      const file = inside(src, path.slice('/src'.length));
      if (file && existsSync(file) && statSync(file).isFile()) return sendFile(file, false);
      res.writeHead(404);
      return res.end();
    }
    const file = inside(dist, path);
    if (file && existsSync(file) && statSync(file).isFile()) return sendFile(file, file.endsWith('.html'));
    return sendFile(join(dist, 'index.html'), true);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = 'http://127.0.0.1:' + server.address().port;
  return { origin, policy, close: () => new Promise((ok) => server.close(ok)) };
}
