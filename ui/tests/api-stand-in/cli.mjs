#!/usr/bin/env node
// Runs the API stand-in as a process of its own for tests outside Node:
//   node cli.mjs [--port N] [--https --host-name NAME --dir DIR] [--account EMAIL --code CODE]
//                [--file NAME=PATH]...
// With --https it makes a throw-away CA in DIR and serves a certificate for NAME and 127.0.0.1.
// Each --file is served at /files/NAME.
// It prints one JSON line {"port", "origin", "caPath"} when it listens, and stops on SIGTERM or
// when its standard input closes.
import { parseArgs } from 'node:util';
import { makeThrowawayCa } from './ca.mjs';
import { startApiStandIn } from './server.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    https: { type: 'boolean', default: false },
    'host-name': { type: 'string', default: 'api.mirvel.test' },
    dir: { type: 'string' },
    account: { type: 'string' },
    code: { type: 'string' },
    file: { type: 'string', multiple: true, default: [] },
  },
});

let tls = null;
let caPath = null;
if (values.https) {
  if (!values.dir) {
    console.error('--https needs --dir for the throw-away CA');
    process.exit(2);
  }
  const made = makeThrowawayCa(values.dir, values['host-name']);
  tls = { cert: made.cert, key: made.key };
  caPath = made.caPath;
}

if ((values.account === undefined) !== (values.code === undefined)) {
  console.error('--account and --code go together');
  process.exit(2);
}
const account = values.account === undefined ? null : { email: values.account, code: values.code };
const files = {};
for (const entry of values.file) {
  const eq = entry.indexOf('=');
  if (eq <= 0) {
    console.error('--file takes NAME=PATH');
    process.exit(2);
  }
  files[entry.slice(0, eq)] = entry.slice(eq + 1);
}
const standIn = await startApiStandIn({ tls, account, files, port: Number(values.port) });
process.stdout.write(JSON.stringify({ port: standIn.port, origin: standIn.origin, caPath }) + '\n');

const stop = async () => {
  await standIn.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.resume();
