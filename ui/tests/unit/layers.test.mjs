// The page's modules keep their layers: no module imports one above it, and no import circle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname, relative, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const SRC = fileURLToPath(new URL('../../src', import.meta.url));

// Lowest first. A module may import its own layer and those below it; a new module gets a place
// here before it can be imported.
const LAYERS = [
  ['foundation', [
    'state', 'storage', 'util', 'bridge', 'api', 'app-info', 'countries', 'icons', 'version', 'levels',
    'leave', 'overlay', 'placeholder', 'tray-notice', 'bypass-lists', 'celebrations',
    'shell/core', 'shell/dialog', 'shell/event', 'shell/http', 'shell/opener',
    'motion-rest',
  ]],
  ['redraw hub', ['redraw']],
  ['domain', ['status', 'tunnel', 'watchdog', 'triggers', 'subscription', 'update']],
  ['screens', ['home', 'cabinet', 'channels', 'bypass', 'friends', 'settings', 'signin', 'plans', 'redeem']],
  ['router', ['view', 'account-preview', 'preview']],
  ['start-up', ['startup', 'main']],
];

const layerOf = new Map(LAYERS.flatMap(([, names], rank) => names.map((name) => [name, rank])));

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

const moduleName = (path) => relative(SRC, path).replace(/\.js$/, '');

// Static imports and re-exports (also across lines), bare imports and dynamic imports of a module.
const IMPORT = /(?:\bimport\s*(?:[\w*{}\s,$]+\s*from\s*)?|\bexport\s*[\w*{}\s,$]*\s*from\s*|\bimport\s*\(\s*)['"]([^'"]+\.js)['"]/g;

export function importsOf(text) {
  return [...text.matchAll(IMPORT)].map((m) => m[1]);
}

function importGraph() {
  const graph = new Map();
  for (const file of sourceFiles(SRC)) {
    const targets = importsOf(readFileSync(file, 'utf8'))
      .filter((path) => path.startsWith('.'))
      .map((path) => moduleName(normalize(join(dirname(file), path))));
    graph.set(moduleName(file), targets);
  }
  return graph;
}

// The first circle found, as a path that ends where it starts; null when there is none.
export function findCircle(graph) {
  const done = new Set();
  const path = [];
  const onPath = new Set();
  function visit(node) {
    if (onPath.has(node)) return [...path.slice(path.indexOf(node)), node];
    if (done.has(node)) return null;
    onPath.add(node);
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    path.pop();
    onPath.delete(node);
    done.add(node);
    return null;
  }
  for (const node of graph.keys()) {
    const circle = visit(node);
    if (circle) return circle;
  }
  return null;
}

test('the checker reads every form of import and finds a circle', () => {
  const text = "import { a,\n  b } from './a.js';\nimport './b.js';\nexport { c } from \"./c.js\";\n"
    + "const d = await import('./shell/d.js');\nimport x from 'vite';\n// from './e.js' in a comment is no import\n";
  assert.deepEqual(importsOf(text), ['./a.js', './b.js', './c.js', './shell/d.js']);
  assert.deepEqual(findCircle(new Map([['a', ['b']], ['b', ['c']], ['c', ['a']]])), ['a', 'b', 'c', 'a']);
  assert.equal(findCircle(new Map([['a', ['b', 'c']], ['b', ['c']], ['c', []]])), null);
});

test('every page module has a layer and imports none above it', () => {
  const graph = importGraph();
  const unplaced = [...graph.keys()].filter((name) => !layerOf.has(name));
  assert.deepEqual(unplaced, [], 'modules without a layer');
  const upward = [];
  for (const [from, targets] of graph) {
    for (const to of targets) {
      if (!graph.has(to)) upward.push(`${from} imports ${to}, which does not exist`);
      else if (layerOf.get(to) > layerOf.get(from)) {
        upward.push(`${from} (${LAYERS[layerOf.get(from)][0]}) imports ${to} (${LAYERS[layerOf.get(to)][0]})`);
      }
    }
  }
  assert.deepEqual(upward, []);
});

test('the page has no import circle', () => {
  const circle = findCircle(importGraph());
  assert.equal(circle, null, circle ? 'import circle: ' + circle.join(' → ') : '');
});
