'use strict';
// Several Node processes share one budget through each back end: together
// they admit exactly what the shared count held, no more and no fewer.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startRedis, startNats, redisCli } = require('../support/servers');
const { NatsKv } = require('../support/nats_kv');
const { RateWarden } = require('../..');

const PROCESSES = 4;
const BUDGET = 400;
const child = path.join(__dirname, 'fixtures', 'budget_child.js');

function startChild(args) {
  const proc = spawn(process.execPath, [child, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const lines = [];
  let onLine = null;
  proc.stdout.on('data', (d) => {
    out += d;
    let nl;
    while ((nl = out.indexOf('\n')) >= 0) {
      lines.push(out.slice(0, nl));
      out = out.slice(nl + 1);
      if (onLine) onLine();
    }
  });
  const exited = new Promise((resolve, reject) => {
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error('child did not exit')); }, 150000);
    proc.once('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
  const nextLine = (timeoutMs) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error('child did not answer')); }, timeoutMs);
    const check = () => { if (lines.length) { clearTimeout(timer); onLine = null; resolve(lines.shift()); } };
    onLine = check;
    check();
  });
  return { proc, exited, nextLine };
}

async function runBudget(t, backend, port, distributedKey) {
  const children = [];
  for (let i = 0; i < PROCESSES; i++) children.push(startChild([backend, String(port), distributedKey, String(BUDGET * 2)]));
  try {
    for (const c of children) assert.equal(await c.nextLine(20000), 'ready');
    for (const c of children) c.proc.stdin.write('go\n');
    const results = [];
    for (const c of children) results.push(JSON.parse(await c.nextLine(120000)));
    assert.deepEqual(await Promise.all(children.map((c) => c.exited)), children.map(() => 0));
    const admitted = results.reduce((n, r) => n + r.admitted, 0);
    const early = results.reduce((n, r) => n + r.refusedBeforeAnAdmission, 0);
    t.diagnostic(`${backend}: ${PROCESSES} processes, budget ${BUDGET}: admitted ${admitted} `
      + `(${results.map((r) => r.admitted).join(' + ')}), attempts ${results.map((r) => r.attempts).join(' + ')}, `
      + `refused while tokens remained ${early}`);
    return { admitted, early };
  } finally {
    for (const c of children) if (c.proc.exitCode === null) c.proc.kill('SIGKILL');
  }
}

test('processes sharing a Redis count admit exactly its budget', async (t) => {
  const redis = await startRedis();
  try {
    redisCli(redis.port, 'SET', 'rl:budget', String(BUDGET));
    const { admitted, early } = await runBudget(t, 'redis', redis.port, 'budget');
    assert.equal(admitted, BUDGET);
    assert.equal(early, 0); // the token script is atomic: nothing is lost to a race
    assert.equal(redisCli(redis.port, 'GET', 'rl:budget'), '0');
  } finally {
    await redis.cleanup();
  }
});

test('processes sharing a NATS count admit exactly its budget', async (t) => {
  const nats = await startNats();
  const kv = await NatsKv.connect(nats.port);
  try {
    new RateWarden({ nats: { servers: `nats://127.0.0.1:${nats.port}` } }); // eslint-disable-line no-new
    await kv.put('rate-limits', 'rl_budget', String(BUDGET));
    const { admitted, early } = await runBudget(t, 'nats', nats.port, 'budget');
    assert.equal(admitted, BUDGET);
    // Lost races are read again and retried, so a request is refused while
    // tokens remain only after ten lost races in a row (one attempt alone
    // refuses more requests than the budget holds).
    assert.ok(early <= BUDGET / 10, `refused while tokens remained: ${early}`);
    assert.equal(await kv.get('rate-limits', 'rl_budget'), '0');
  } finally {
    kv.close();
    await nats.cleanup();
  }
});
