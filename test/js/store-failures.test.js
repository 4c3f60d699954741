'use strict';
// What a request does when the shared store fails, by failure and policy, on
// real servers: the local bucket decides (onStoreError 'local') or the request
// is refused ('refuse'), and getStoreStats counts it. A value that is no count
// is a fact about the key, not a store failure, and refuses under both.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startRedis, startNats, redisCli } = require('../support/servers');
const { NatsKv } = require('../support/nats_kv');
const { RateWarden } = require('../..');

const HOUR = 3600000;

// SIGSTOP is only queued when kill returns: ask the store nothing until every
// thread of the server reads as stopped, or a request may still be answered.
function stopServer(pid) {
  process.kill(pid, 'SIGSTOP');
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let i = 0; i < 500; i++) {
    const tasks = fs.readdirSync(`/proc/${pid}/task`);
    if (tasks.every((t) => {
      try { return /^\d+ \(.*\) [Tt] /.test(fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8')); } catch { return true; }
    })) return;
    Atomics.wait(pause, 0, 0, 10);
  }
  throw new Error(`process ${pid} did not stop within 5 s`);
}

// A limiter of 2 local tokens asked 3 times. With a store that fails, the
// local policy admits what the local bucket holds; the refusing one nothing.
// The store took no token for the third request, so its local refusal gives
// none back (a give-back would add a token the store never gave).
const EXPECTED = {
  local: { allowed: [true, true, false], stats: { storeErrors: 3, localDecisions: 3, storeRefusals: 0 } },
  refuse: { allowed: [false, false, false], stats: { storeErrors: 3, localDecisions: 0, storeRefusals: 3 } },
};

function askThrice(w, key) {
  w.createLimiter('x', 2, HOUR, false, 0, 0, key);
  return [w.tryRequest('x'), w.tryRequest('x'), w.tryRequest('x')];
}

function counters(w) {
  const { storeErrors, localDecisions, storeRefusals } = w.getStoreStats();
  return { storeErrors, localDecisions, storeRefusals };
}

// Each failure: `start` gives the server(s) and the options of one back end;
// `fail` turns a working server into a failing one after construction.
const redisOptions = (port, extra) => ({ redis: { host: '127.0.0.1', port, ...extra } });
const natsOptions = (port, extra) => ({ nats: { servers: `nats://127.0.0.1:${port}`, ...extra } });
const FAILURES = [
  {
    name: 'Redis wants a password that was not given (NOAUTH)',
    start: async () => [await startRedis(0, { args: ['--requirepass', 'not-given'] })],
    options: (s) => redisOptions(s[0].port),
  },
  {
    name: 'Redis is a read-only replica (READONLY)',
    start: async () => {
      const primary = await startRedis();
      return [await startRedis(0, { args: ['--replicaof', '127.0.0.1', String(primary.port)] }), primary];
    },
    options: (s) => redisOptions(s[0].port),
  },
  {
    name: 'Redis is full under maxmemory noeviction (OOM)',
    start: async () => [await startRedis(0, { args: ['--maxmemory-policy', 'noeviction'] })],
    options: (s) => redisOptions(s[0].port),
    fail: (s) => { redisCli(s[0].port, 'CONFIG', 'SET', 'maxmemory', '1'); },
  },
  {
    name: 'Redis stops answering (stalled, with timeoutMs)',
    start: async () => [await startRedis()],
    options: (s) => redisOptions(s[0].port, { timeoutMs: 150 }),
    fail: (s) => { stopServer(s[0].pid); },
    heal: (s) => { process.kill(s[0].pid, 'SIGCONT'); },
  },
  {
    name: 'Redis is down',
    start: async () => [await startRedis()],
    options: (s) => redisOptions(s[0].port),
    fail: (s) => s[0].stop(),
  },
  {
    name: 'NATS is down',
    start: async () => [await startNats()],
    options: (s) => natsOptions(s[0].port),
    fail: (s) => s[0].stop(),
  },
  {
    name: 'NATS stops answering (stalled, with timeoutMs)',
    start: async () => [await startNats()],
    options: (s) => natsOptions(s[0].port, { timeoutMs: 150 }),
    fail: (s) => { stopServer(s[0].pid); },
    heal: (s) => { process.kill(s[0].pid, 'SIGCONT'); },
  },
];

for (const f of FAILURES) {
  test(`store failure: ${f.name}`, async () => {
    const servers = await f.start();
    try {
      const base = f.options(servers);
      const kind = Object.keys(base)[0];
      const instances = {};
      for (const policy of Object.keys(EXPECTED)) {
        instances[policy] = new RateWarden({ [kind]: { ...base[kind], onStoreError: policy } });
      }
      if (f.fail) await f.fail(servers);
      try {
        for (const [policy, w] of Object.entries(instances)) {
          assert.deepEqual(askThrice(w, `failure:${policy}`), EXPECTED[policy].allowed, policy);
          assert.deepEqual(counters(w), EXPECTED[policy].stats, policy);
        }
      } finally {
        if (f.heal) f.heal(servers);
      }
    } finally {
      for (const s of servers) await s.cleanup();
    }
  });
}

test('a take whose answer timed out may hold the token: a local refusal gives it back', async () => {
  const redis = await startRedis();
  try {
    const w = new RateWarden(redisOptions(redis.port, { timeoutMs: 150 }));
    w.createLimiter('x', 1, HOUR, false, 0, 0, 'lost');
    assert.equal(w.tryRequest('x'), true);  // the local bucket is empty from here on
    stopServer(redis.pid);
    try {
      assert.equal(w.tryRequest('x'), false);
      // The script timed out (one error), then the give-back failed too (a second).
      assert.deepEqual(counters(w), { storeErrors: 2, localDecisions: 1, storeRefusals: 0 });
    } finally {
      process.kill(redis.pid, 'SIGCONT');
    }
  } finally {
    await redis.cleanup();
  }
});

test('the policies default to each back end\'s own: Redis decides locally, NATS refuses', async () => {
  const [redis, nats] = await Promise.all([startRedis(), startNats()]);
  try {
    const r = new RateWarden(redisOptions(redis.port));
    const n = new RateWarden(natsOptions(nats.port));
    await Promise.all([redis.stop(), nats.stop()]);
    assert.deepEqual(askThrice(r, 'default'), EXPECTED.local.allowed);
    assert.deepEqual(askThrice(n, 'default'), EXPECTED.refuse.allowed);
  } finally {
    await Promise.all([redis.cleanup(), nats.cleanup()]);
  }
});

test('a stored value that is no count refuses under both policies and is no store failure', async () => {
  const [redis, nats] = await Promise.all([startRedis(), startNats()]);
  let kv;
  try {
    redisCli(redis.port, 'SET', 'rl:text', 'not a number');
    const made = [];
    for (const policy of Object.keys(EXPECTED)) {
      made.push(new RateWarden(redisOptions(redis.port, { onStoreError: policy })));
      made.push(new RateWarden(natsOptions(nats.port, { onStoreError: policy })));
    }
    kv = await NatsKv.connect(nats.port);
    await kv.put('rate-limits', 'rl_text', 'not a number');
    for (const w of made) {
      assert.deepEqual(askThrice(w, 'text'), [false, false, false]);
      assert.deepEqual(w.getStoreStats(), { storeErrors: 0, localDecisions: 0, storeRefusals: 0, reconnects: 0 });
    }
  } finally {
    if (kv) kv.close();
    await Promise.all([redis.cleanup(), nats.cleanup()]);
  }
});

test('an instance without a store reports zeros, in a fixed order', () => {
  const stats = new RateWarden().getStoreStats();
  assert.deepEqual(Object.keys(stats), ['storeErrors', 'localDecisions', 'storeRefusals', 'reconnects']);
  assert.deepEqual(Object.values(stats), [0, 0, 0, 0]);
});
