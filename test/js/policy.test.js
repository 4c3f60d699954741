'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { RateWarden } = require('../..');

test('a new user\'s first code works: keys are made on first use, full', () => {
  const warden = new RateWarden();
  const api = warden.policy('api', { maxTokens: 2, refillTimeMs: 60_000 });
  assert.strictEqual(api.getTokens('user:1'), 2);
  assert.deepStrictEqual(api.getRateLimitInfo('user:1').remaining, 2);
  assert.strictEqual(api.size, 0, 'a query never makes a key');
  assert.deepStrictEqual([api.tryRequest('user:1'), api.tryRequest('user:1'), api.tryRequest('user:1')], [true, true, false]);
  assert.strictEqual(api.size, 1);
  assert.strictEqual(api.tryRequest('user:2'), true);
  assert.deepStrictEqual([api.name, api.maxKeys], ['api', 1_000_000]);
  const s = warden.getStats();
  assert.deepStrictEqual([s.totalRequests, s.allowedRequests, s.blockedRequests], [4, 3, 1]);
});

test('the same name with the same settings is the same policy; other settings throw', () => {
  const warden = new RateWarden();
  const a = warden.policy('api', { maxTokens: 2, refillTimeMs: 1000 });
  assert.strictEqual(warden.policy('api', { maxTokens: 2, refillTimeMs: 1000, slidingWindow: false }), a);
  assert.throws(() => warden.policy('api', { maxTokens: 3, refillTimeMs: 1000 }), TypeError);
  assert.notStrictEqual(new RateWarden().policy('api', { maxTokens: 2, refillTimeMs: 1000 }), a);
});

test('names and options are checked, naming the option', () => {
  const warden = new RateWarden();
  for (const name of ['', 'a'.repeat(65), 'a:b', 'sp ace', 'é', 5, undefined]) {
    assert.throws(() => warden.policy(name, { maxTokens: 1, refillTimeMs: 1 }), TypeError, String(name));
  }
  assert.ok(warden.policy('A-z_0.9', { maxTokens: 1, refillTimeMs: 1 }));
  const cases = [
    [{ refillTimeMs: 1 }, TypeError, /maxTokens is required/],
    [{ maxTokens: 1 }, TypeError, /refillTimeMs is required/],
    [{ maxTokens: '1', refillTimeMs: 1 }, TypeError, /maxTokens/],
    [{ maxTokens: -1, refillTimeMs: 1 }, RangeError, /maxTokens/],
    [{ maxTokens: 1, refillTimeMs: 0 }, RangeError, /refillTimeMs/],
    [{ maxTokens: 1, refillTimeMs: 1, slidingWindow: 1 }, TypeError, /slidingWindow/],
    [{ maxTokens: 1, refillTimeMs: 1, maxKeys: 0 }, RangeError, /maxKeys/],
    [{ maxTokens: 1, refillTimeMs: 1, max: 5 }, TypeError, /unknown policy option max/],
    [{ maxTokens: 1, refillTimeMs: 1, penaltyDecayMs: -1 }, RangeError, /penaltyDecayMs/],
    [{ maxTokens: 1, refillTimeMs: 1, distributed: true }, Error, /distributed/],
    [{ maxTokens: 1, refillTimeMs: 1, onRefusal: 'ban' }, TypeError, /onRefusal must be one of 'none', 'count', 'renew', 'backoff'/],
    [{ maxTokens: 1, refillTimeMs: 1, onRefusal: true }, TypeError, /onRefusal/],
  ];
  for (const [options, kind, message] of cases) {
    assert.throws(() => warden.policy('p', options), (err) => err instanceof kind && message.test(err.message), JSON.stringify(options));
  }
  assert.throws(() => warden.policy('p', null), TypeError);
});

test('policy keys never meet created limiters or another policy\'s keys', () => {
  const warden = new RateWarden();
  const a = warden.policy('a', { maxTokens: 1, refillTimeMs: 60_000 });
  const b = warden.policy('b', { maxTokens: 1, refillTimeMs: 60_000 });
  warden.createLimiter('k', 5, 60_000);
  warden.createLimiter('a:k', 5, 60_000);
  assert.strictEqual(a.tryRequest('k'), true);
  assert.strictEqual(b.tryRequest('k'), true);
  assert.strictEqual(a.tryRequest('k'), false);
  assert.strictEqual(warden.getTokens('k'), 5);
  assert.strictEqual(warden.getTokens('a:k'), 5);
});

test('tryRequestWithInfo and getRateLimitInfo keep their shapes; refusals report a rounded-up retryAfter', () => {
  const warden = new RateWarden();
  const p = warden.policy('p', { maxTokens: 1, refillTimeMs: 1500, blockDurationMs: 2500 });
  const first = p.tryRequestWithInfo('k');
  assert.deepStrictEqual(Object.keys(first), ['allowed', 'limit', 'remaining', 'reset', 'retryAfter', 'blocked']);
  assert.deepStrictEqual([first.allowed, first.limit, first.remaining, first.retryAfter, first.blocked], [true, 1, 0, 0, false]);
  const refused = p.tryRequestWithInfo('k');
  assert.deepStrictEqual([refused.allowed, refused.blocked, refused.retryAfter], [false, true, 3]);
  const info = p.getRateLimitInfo('k');
  assert.deepStrictEqual(Object.keys(info), ['limit', 'remaining', 'reset', 'blocked', 'retryAfter']);
  assert.strictEqual(info.retryAfter, 2);
  assert.deepStrictEqual(Object.keys(p.getRateLimitInfo('fresh')), ['limit', 'remaining', 'reset', 'blocked']);
});

test('onRefusal: refusals in a row are counted and reported; a backoff doubles each wait; in process and on a host table', async () => {
  const name = `refusal-${process.pid}`;
  RateWarden.unlinkSharedMemory(name);
  const host = new RateWarden({ sharedMemory: { name } });
  const other = new RateWarden({ sharedMemory: { name } });  // another process's view of the table
  try {
    for (const [warden, view] of [[new RateWarden(), null], [host, other]]) {
      const counted = warden.policy('counted', { maxTokens: 1, refillTimeMs: 60_000, onRefusal: 'count' });
      assert.deepStrictEqual(Object.keys(counted.tryRequestWithInfo('k')),
        ['allowed', 'limit', 'remaining', 'reset', 'retryAfter', 'blocked', 'refusals']);
      const refusals = [1, 2, 3].map(() => counted.tryRequestWithInfo('k'));
      assert.deepStrictEqual(refusals.map((d) => [d.allowed, d.refusals, d.blocked]), [[false, 1, false], [false, 2, false], [false, 3, false]]);
      assert.strictEqual(counted.getRateLimitInfo('k').refusals, 3);
      assert.strictEqual(counted.getRateLimitInfo('fresh').refusals, 0);
      assert.strictEqual(counted.refund('k', 2), true, 'the latest refusals go back first');
      assert.strictEqual(counted.getRateLimitInfo('k').refusals, 1);
      const backoff = warden.policy('backoff', { maxTokens: 1, refillTimeMs: 1000, onRefusal: 'backoff' });
      backoff.tryRequest('k');
      assert.deepStrictEqual([1, 2, 3, 4].map(() => backoff.tryRequestWithInfo('k').retryAfter), [1, 2, 4, 8]);
      assert.strictEqual(backoff.tryRequest('k'), false);
      assert.strictEqual(warden.policy('plain', { maxTokens: 1, refillTimeMs: 1000 }).tryRequestWithInfo('k').refusals, undefined);
      if (view) {
        const seen = view.policy('backoff', { maxTokens: 1, refillTimeMs: 1000, onRefusal: 'backoff' });
        assert.strictEqual(seen.tryRequestWithInfo('k').retryAfter, 32, 'the count is the table\'s');
        assert.throws(() => view.policy('backoff', { maxTokens: 1, refillTimeMs: 1000, onRefusal: 'renew' }), TypeError);
      }
    }
  } finally {
    await host.close();
    await other.close();
    RateWarden.unlinkSharedMemory(name);
  }
});

test('refund gives tokens back up to the ceiling; a key not held is full already', () => {
  const warden = new RateWarden();
  const p = warden.policy('p', { maxTokens: 5, refillTimeMs: 60_000 });
  assert.strictEqual(p.refund('k'), false);
  assert.strictEqual(p.size, 0);
  p.tryRequest('k', '', 3);
  assert.strictEqual(p.refund('k'), true);
  assert.strictEqual(p.getTokens('k'), 3);
  assert.strictEqual(p.refund('k', 100), true);
  assert.strictEqual(p.getTokens('k'), 5);
  assert.strictEqual(warden.getStats().totalRequests, 1, 'a refund counts nothing');
  assert.throws(() => p.refund('k', 0), { name: 'TypeError', message: 'cost must be a positive safe integer' });
});

test('forget drops a key; addPenalty makes one, full, with its points', () => {
  const warden = new RateWarden();
  const p = warden.policy('p', { maxTokens: 100, refillTimeMs: 60_000, maxPenalty: 10 });
  assert.strictEqual(p.forget('k'), false);
  assert.strictEqual(p.addPenalty('k', 5), true);
  assert.strictEqual(p.size, 1);
  assert.strictEqual(p.getRateLimitInfo('k').limit, 50);
  assert.strictEqual(p.removePenalty('k', 5), true);
  assert.strictEqual(p.getRateLimitInfo('k').limit, 100);
  assert.strictEqual(p.forget('k'), true);
  assert.strictEqual(p.size, 0);
  const noPenalties = warden.policy('q', { maxTokens: 1, refillTimeMs: 1 });
  noPenalties.addPenalty('k', 5);
  assert.strictEqual(noPenalties.size, 0);
});

test('the lists decide without making a key', () => {
  const warden = new RateWarden();
  const p = warden.policy('p', { maxTokens: 1, refillTimeMs: 60_000 });
  warden.addToWhitelist('friend');
  warden.addToBlacklist('foe');
  assert.strictEqual(p.tryRequest('k', 'foe'), false);
  assert.strictEqual(p.tryRequest('k', 'friend'), true);
  assert.strictEqual(p.tryRequestWithInfo('k', 'friend').remaining, 1);
  assert.strictEqual(p.size, 0);
});

test('maxKeys is never exceeded, and an evicted key comes back full', () => {
  const warden = new RateWarden();
  const p = warden.policy('p', { maxTokens: 3, refillTimeMs: 3_600_000, maxKeys: 10 });
  for (let i = 0; i < 1000; i++) {
    p.tryRequest(`k${i}`);
    assert.ok(p.size <= 10);
  }
  assert.strictEqual(p.size, 10);
  assert.strictEqual(p.getTokens('k0'), 3);
});

test('keys are hostile input: any bytes, any length; wrong types throw', async () => {
  const warden = new RateWarden();
  const p = warden.policy('p', { maxTokens: 1, refillTimeMs: 60_000 });
  for (const k of ['', '\0', '\uD800', 'x'.repeat(100_000), 'é'.repeat(300), '\uFFFF']) {
    assert.strictEqual(p.tryRequest(k), true);
    assert.strictEqual(p.tryRequest(k), false);
  }
  assert.strictEqual(p.tryRequest('\uFFFD'), false, 'a lone surrogate reads as U+FFFD');
  assert.strictEqual(p.tryRequest('k', '', 2), false, 'a cost above the ceiling is refused');
  for (const bad of [undefined, 5, null, {}, new String('k'), Symbol('k')]) {
    assert.throws(() => p.tryRequest(bad), { name: 'TypeError', message: 'Wrong arguments' });
    assert.throws(() => p.getRateLimitInfo(bad), { name: 'TypeError', message: 'String expected' });
  }
  assert.throws(() => p.addPenalty('k'), { name: 'TypeError', message: 'Wrong arguments' });
  await assert.rejects(p.acquire(5), TypeError);
  assert.strictEqual(await p.acquire('fresh'), true);
});

test('a closed RateWarden refuses its policies', async () => {
  const warden = new RateWarden();
  const p = warden.policy('p', { maxTokens: 1, refillTimeMs: 60_000 });
  p.tryRequest('k');
  await warden.close();
  assert.throws(() => p.tryRequest('k'), { message: 'This RateWarden is closed' });
  assert.throws(() => p.size, { message: 'This RateWarden is closed' });
  assert.throws(() => warden.policy('q', { maxTokens: 1, refillTimeMs: 1 }), { message: 'This RateWarden is closed' });
});

test('policy is not an export, and is a method of the instance only', () => {
  const exported = require('../..');
  assert.deepStrictEqual(Object.keys(exported), ['RateWarden']);
  assert.throws(() => RateWarden.prototype.policy.call({}, 'p', { maxTokens: 1, refillTimeMs: 1 }), TypeError);
});

test('the policy internals refuse bad arguments and a detached array instead of writing into freed memory', () => {
  const warden = new RateWarden();
  const POLICY = Symbol.for('ratewarden.policy');
  const out = new Float64Array(8);
  const args = ['raw', 5, 1000, false, 0, 0, 10, false, 0, out];
  for (let i = 0; i < args.length; i++) {
    const bad = args.slice();
    bad[i] = i === 0 ? 5 : 'x';
    assert.throws(() => warden[POLICY](...bad), TypeError, `argument ${i}`);
  }
  const [, decide, info] = warden[POLICY](...args);
  assert.equal(decide('k'), true);
  assert.equal(out[1], 4);
  structuredClone(out.buffer, { transfer: [out.buffer] });
  assert.throws(() => decide('k'), { name: 'TypeError', message: /detached/ });
  assert.throws(() => info('k'), { name: 'TypeError', message: /detached/ });
  assert.throws(() => warden[POLICY]('raw2', 5, 1000, false, 0, 0, 0, false, 0, new Float64Array(8)), /maxKeys/);
});

// Runs `script` in another process on the host table `name`, with `RateWarden`
// in scope, and gives back what it printed as JSON.
function inAnotherProcess(name, script) {
  const { execFileSync } = require('node:child_process');
  const code = `const { RateWarden } = require(${JSON.stringify(require.resolve('../..'))});
    const warden = new RateWarden({ sharedMemory: { name: ${JSON.stringify(name)} } });
    const out = (() => { ${script} })();
    warden.close();
    process.stdout.write(JSON.stringify(out));`;
  return JSON.parse(execFileSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: 60_000 }));
}

test('on a host table two processes share a policy: its keys, its size, refunds, and its settings', async () => {
  const name = `policy-${process.pid}`;
  RateWarden.unlinkSharedMemory(name);
  const a = new RateWarden({ sharedMemory: { name, bucketCount: 4096 } });
  try {
    const options = { maxTokens: 5, refillTimeMs: 60_000, maxKeys: 1_000_000 };
    const api = a.policy('api', options);
    assert.strictEqual(api.maxKeys, 4096, 'maxKeys is bounded by the table');
    assert.strictEqual(api.getTokens('u'), 5);
    assert.strictEqual(api.size, 0, 'a query never makes a key');
    assert.deepStrictEqual([api.tryRequest('u'), api.tryRequest('u')], [true, true]);
    const long = 'é'.repeat(300);  // far past the 96 bytes a slot holds
    assert.strictEqual(api.tryRequest(long), true);
    const other = inAnotherProcess(name, `
      const api = warden.policy('api', ${JSON.stringify(options)});
      let refused;
      try { warden.policy('api', { maxTokens: 6, refillTimeMs: 60_000 }); } catch (e) { refused = e.constructor.name; }
      const takes = [api.tryRequest('u'), api.tryRequest('u'), api.tryRequest('u'), api.tryRequest('u')];
      api.tryRequest('v');
      return { takes, refused, size: api.size, long: api.getTokens(${JSON.stringify(long)}),
        longer: api.getTokens(${JSON.stringify(long + 'x')}), refund: api.refund('u', 2) };`);
    assert.deepStrictEqual(other.takes, [true, true, true, false], 'the same bucket, made by the first process');
    assert.strictEqual(other.refused, 'TypeError');
    assert.deepStrictEqual([other.size, other.long, other.longer, other.refund], [3, 4, 5, true]);
    assert.strictEqual(api.getTokens('u'), 2, 'the other process\'s refund');
    assert.strictEqual(api.size, 3);
    assert.strictEqual(a.getTokens('u'), -1, 'a created limiter of the same name is another key');
    assert.strictEqual(api.forget('v'), true);
    assert.strictEqual(api.size, 2);
    assert.strictEqual(a.createLimiter('\uFFFFapi:u', 1, 60_000), true, 'the old stand-in\'s form is a plain key');
    assert.strictEqual(api.getTokens('u'), 2);
  } finally {
    await a.close();
    RateWarden.unlinkSharedMemory(name);
  }
});

test('on a host table keys that another process sprayed are dropped at rest by this one', async () => {
  const name = `policy-rest-${process.pid}`;
  RateWarden.unlinkSharedMemory(name);
  const a = new RateWarden({ sharedMemory: { name, bucketCount: 8192 } });
  try {
    const options = { maxTokens: 2, refillTimeMs: 200 };
    const spray = a.policy('spray', options);
    const busy = a.policy('busy', { maxTokens: 1e9, refillTimeMs: 60_000 });
    const made = inAnotherProcess(name, `
      const spray = warden.policy('spray', ${JSON.stringify(options)});
      for (let i = 0; i < 5000; i++) spray.tryRequest('client:' + i);
      return spray.size;`);
    assert.strictEqual(made, 5000);
    assert.strictEqual(spray.size, 5000);
    await new Promise((r) => setTimeout(r, 400));  // all of them full again: at rest
    for (let i = 0; i < 20_000; i++) busy.tryRequest('one');
    assert.ok(spray.size <= 50, `${spray.size} of 5000 held`);
    assert.strictEqual(spray.getTokens('client:7'), 2, 'a dropped key reads as a fresh one');
  } finally {
    await a.close();
    RateWarden.unlinkSharedMemory(name);
  }
});

test('a distributed policy draws on Redis under name:key, across instances, and a refund reaches it', async (t) => {
  const { startRedis, redisCli } = require('../support/servers');
  const redis = await startRedis();
  t.after(() => redis.cleanup());
  const options = { maxTokens: 3, refillTimeMs: 3_600_000, distributed: true };
  const table = `policy-redis-${process.pid}`;
  RateWarden.unlinkSharedMemory(table);
  // In process, and on a host table (whose own bucket then holds the host's share).
  for (const [mode, extra] of [['in process', {}], ['host table', { sharedMemory: { name: table, bucketCount: 64 } }]]) {
    redisCli(redis.port, 'FLUSHALL');
    const wardens = [0, 1].map(() => new RateWarden({ redis: { host: '127.0.0.1', port: redis.port }, ...extra }));
    try {
      const [a, b] = wardens.map((w) => w.policy('api', options));
      assert.strictEqual(a.tryRequest('u1'), true, mode);
      assert.strictEqual(b.tryRequest('u1'), true, mode);
      assert.strictEqual(redisCli(redis.port, 'GET', 'rl:api:u1'), '1', `${mode}: one shared count, named name:key`);
      assert.strictEqual(a.refund('u1'), true);
      assert.strictEqual(redisCli(redis.port, 'GET', 'rl:api:u1'), '2', mode);
      assert.throws(() => a.tryRequest('u1', '', 2), /cost above 1 is not supported/);
      const long = 'q'.repeat(200);  // past what a host table's slot holds of a store's name
      assert.strictEqual(a.tryRequest(long), true);
      assert.strictEqual(redisCli(redis.port, 'GET', `rl:api:${long}`), '2', `${mode}: the whole key names its count`);
      // A store keeps no count of refusals: a rule would hold a key in one process only.
      assert.throws(() => wardens[0].policy('renewing', { ...options, onRefusal: 'renew' }),
        (err) => err.constructor === Error && /onRefusal cannot be used with distributed/.test(err.message));
    } finally {
      for (const w of wardens) await w.close();
    }
  }
  RateWarden.unlinkSharedMemory(table);
});

test('the policy functions outliving their instance answer as a closed instance, not from freed memory', () => {
  const { execFileSync } = require('node:child_process');
  const script = `
    const { RateWarden } = require(${JSON.stringify(require.resolve('../..'))});
    let w = new RateWarden();
    const fns = w[Symbol.for('ratewarden.policy')]('raw', 5, 1000, false, 0, 0, 10, false, 0, new Float64Array(8));
    fns[0]('k');
    w = null;
    setTimeout(() => {
      for (let i = 0; i < 10; i++) global.gc();
      try { fns[0]('k'); console.log('answered'); } catch (e) { console.log(e.message); }
    }, 50);`;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.match(out, /This RateWarden is closed/);
});
