'use strict';
// examples/cluster-host-budget.js: four cluster workers behind one port hold
// one budget per client between them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { httpRequest } = require('../support/http_client.js');

const root = path.join(__dirname, '..', '..');

test('cluster workers share per-client limits through the host table', async (t) => {
  const tableName = `rwjs-example-${process.pid}`;
  const app = spawn(process.execPath, [path.join('examples', 'cluster-host-budget.js')], {
    cwd: root, env: { ...process.env, PORT: '0', TABLE_NAME: tableName }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  app.stdout.on('data', (d) => { out += d; });
  app.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => app.once('exit', resolve));
  t.after(async () => {
    if (app.exitCode === null && app.signalCode === null) process.kill(app.pid, 'SIGTERM');
    await exited;
    try { fs.rmSync(`/dev/shm/ratewarden.${tableName}`); } catch { /* removed by the example */ }
  });

  const deadline = Date.now() + 30000;
  let match;
  while (!(match = out.match(/listening on http:\/\/127\.0\.0\.1:(\d+)/)) && Date.now() < deadline && app.exitCode === null) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(match, `no listening line: ${out} ${err}`);
  const port = Number(match[1]);

  const answers = [];
  for (let i = 0; i < 8; i++) answers.push(await httpRequest(port, { headers: { connection: 'close' } }));
  assert.deepEqual(answers.map((a) => a.status), [200, 200, 200, 200, 200, 429, 429, 429]);
  const workers = new Set(answers.filter((a) => a.status === 200).map((a) => JSON.parse(a.body).worker));
  assert.ok(workers.size >= 2, `served by ${workers.size} worker(s) only`);
  assert.match(answers[5].headers['retry-after'], /^\d+$/);

  process.kill(app.pid, 'SIGTERM');
  await exited;
  assert.equal(fs.existsSync(`/dev/shm/ratewarden.${tableName}`), false, 'the example removes its table');
});
