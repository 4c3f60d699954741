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

async function runBudget(t, backend, port, distributedKey, { attempts = BUDGET * 2, localTokens } = {}) {
  const children = [];
  const args = [backend, String(port), distributedKey, String(attempts), ...(localTokens === undefined ? [] : [String(localTokens)])];
  for (let i = 0; i < PROCESSES; i++) children.push(startChild(args));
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
    // A lost race is read again and retried after a jittered wait, for as
    // long as the request time limit allows: none is refused while tokens remain.
    assert.equal(early, 0, `refused while tokens remained: ${early}`);
    assert.equal(await kv.get('rate-limits', 'rl_budget'), '0');
  } finally {
    kv.close();
    await nats.cleanup();
  }
});

test('tokens given back under contention are never lost', async (t) => {
  const [redis, nats] = await Promise.all([startRedis(), startNats()]);
  const kv = await NatsKv.connect(nats.port);
  try {
    new RateWarden({ nats: { servers: `nats://127.0.0.1:${nats.port}` } }); // eslint-disable-line no-new
    await kv.put('rate-limits', 'rl_giveback', String(BUDGET));
    redisCli(redis.port, 'SET', 'rl:giveback', String(BUDGET));
    // No local token: every shared token taken is given back at once.
    const read = { redis: () => redisCli(redis.port, 'GET', 'rl:giveback'), nats: () => kv.get('rate-limits', 'rl_giveback') };
    for (const [backend, port] of [['redis', redis.port], ['nats', nats.port]]) {
      const { admitted } = await runBudget(t, backend, port, 'giveback', { attempts: 100, localTokens: 0 });
      assert.equal(admitted, 0);
      assert.equal(await read[backend](), String(BUDGET), backend);
    }
  } finally {
    kv.close();
    await Promise.all([redis.cleanup(), nats.cleanup()]);
  }
});
