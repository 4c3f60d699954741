'use strict';
// Every copy of the bucket arithmetic outside the C++ core, run against the
// table of cases that the core's own tests pass (test/cases/token-bucket.json):
// `advance` of the value stores, the process's stand-in bucket of a failing
// fleet store, and the Lua script that a real redis-server runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const Redis = require('ioredis');
const { startRedis } = require('../support/servers');
const { internals: { advance } } = require('../../lib/fleet');
const { internals: { LocalBucket } } = require('../../lib/fleet-lease');
const { TAKE } = require('../../lib/fleet-scripts');
const table = require('../cases/token-bucket.json');

function casesFor(copy) {
  const cases = table.cases.filter((c) => !c.only || c.only.includes(copy));
  assert.ok(cases.length >= 6, `too few cases run on ${copy}`);
  return cases;
}

// Runs `c` on a copy: `refill(at)` brings the bucket up to `at` and answers
// { tokens, lastRefillMs }; `take(at, cost)` takes tokens it holds.
async function run(c, { refill, take }) {
  for (const [i, step] of c.steps.entries()) {
    const where = `${c.name}, step ${i} (at ${step.at}, cost ${step.cost})`;
    let state = await refill(step.at);
    const allowed = step.cost > 0 && state.tokens >= step.cost;
    if (allowed) state = await take(step.at, step.cost);
    if ('allowed' in step) assert.equal(allowed, step.allowed, where);
    assert.deepEqual(state, { tokens: step.tokens, lastRefillMs: step.lastRefillMs }, where);
  }
}

test('advance (the value stores) passes the table', async () => {
  for (const c of casesFor('advance')) {
    let state = { t: c.start.tokens, s: c.start.lastRefillMs, w: c.settings.slidingWindow ? '1' : '0' };
    const now = () => ({ tokens: state.t, lastRefillMs: state.s });
    await run(c, {
      refill: (at) => { state = advance(state, at, c.settings); return now(); },
      take: (at, cost) => { state.t -= cost; return now(); },
    });
  }
});

test('LocalBucket (the stand-in for a failing fleet store) passes the table', async () => {
  for (const c of casesFor('LocalBucket')) {
    const bucket = new LocalBucket(c.settings, c.start.lastRefillMs);
    bucket.tokens = c.start.tokens;
    bucket.stamp = c.start.lastRefillMs;
    const now = () => ({ tokens: bucket.tokens, lastRefillMs: bucket.stamp });
    await run(c, {
      refill: (at) => { bucket.take(0, c.settings, at); return now(); },
      take: (at, cost) => {
        assert.equal(bucket.take(cost, c.settings, at).taken, cost, c.name);
        return now();
      },
    });
  }
});

test('the fleet take script on redis-server passes the table', async (t) => {
  const redis = await startRedis();
  const io = new Redis(redis.port, '127.0.0.1', { lazyConnect: true, maxRetriesPerRequest: 1 });
  t.after(async () => {
    io.disconnect();
    await redis.cleanup();
  });
  await io.connect();
  // The script reads the server's clock; here the case's time stands in for
  // it. The key's expiry, set on the server's clock from the case's times, is
  // lifted inside the same script, so that no step finds its bucket gone.
  const clock = /local t = redis\.call\('TIME'\)\nlocal now = [^\n]+\n/;
  assert.match(TAKE, clock, 'the take script no longer reads the clock where this test expects');
  const body = TAKE.replace(clock, 'local now = tonumber(ARGV[6])\n');
  const script = `local result = (function()\n${body}\nend)()\nredis.call('PERSIST', KEYS[1])\nreturn result\n`;

  for (const [n, c] of casesFor('lua').entries()) {
    const key = `case:${n}`;
    const { maxTokens, refillTimeMs, slidingWindow } = c.settings;
    const w = slidingWindow ? '1' : '0';
    await io.hset(key, 't', c.start.tokens, 's', c.start.lastRefillMs, 'm', maxTokens, 'p', refillTimeMs, 'w', w);
    const takeScript = async (at, amount) => {
      const [taken] = await io.eval(script, 1, key, amount, maxTokens, refillTimeMs, w, '', at);
      const [tokens, stamp] = await io.hmget(key, 't', 's');
      return { taken, state: { tokens: Number(tokens), lastRefillMs: Number(stamp) } };
    };
    await run(c, {
      refill: async (at) => (await takeScript(at, 0)).state,
      take: async (at, cost) => {
        // A take hands out at most a quarter of what is left: ask until it is all there.
        let left = cost;
        let state;
        for (let i = 0; i < cost && left > 0; i++) {
          const r = await takeScript(at, left);
          assert.ok(r.taken >= 1, `${c.name}: the script gave nothing of ${left}`);
          left -= r.taken;
          state = r.state;
        }
        assert.equal(left, 0, c.name);
        return state;
      },
    });
  }
});
