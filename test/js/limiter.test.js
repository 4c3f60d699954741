'use strict';
// Limiters end to end through the public class: creation and removal,
// admission, queries, penalties, and the clock as seen from JavaScript.
const test = require('node:test');
const assert = require('node:assert/strict');
const { RateWarden } = require('../..');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const LONG = 3_600_000; // a window that never passes during a test

function drain(rw, key) {
  let admitted = 0;
  while (rw.tryRequest(key) && admitted < 1e6) admitted++;
  return admitted;
}

test('a new limiter starts full and admits exactly maxTokens requests', () => {
  const rw = new RateWarden();
  assert.equal(rw.createLimiter('api', 10, LONG), true);
  assert.equal(rw.getTokens('api'), 10);
  assert.equal(rw.getCurrentLimit('api'), 10);
  for (let i = 0; i < 3; i++) assert.equal(rw.tryRequest('api'), true);
  assert.equal(rw.getTokens('api'), 7);
  assert.equal(drain(rw, 'api'), 7);
  assert.equal(rw.getTokens('api'), 0);
});

test('keys are byte strings: case, spaces, NUL bytes and unicode all matter', () => {
  const rw = new RateWarden();
  const keys = ['user', 'User', ' user', 'user ', 'us\0er', 'us\0', 'ключ', '🔑', '\uD800', '\uFFFD',
    'x'.repeat(251), 'x'.repeat(252), 'x'.repeat(255), 'x'.repeat(256), 'é'.repeat(126),
    'é'.repeat(127), 'é'.repeat(128), '🔑'.repeat(63), '🔑'.repeat(64), `${'x'.repeat(252)}🔑`,
    `${'x'.repeat(253)}🔑`, 'k'.repeat(100_000)];
  keys.forEach((key, i) => rw.createLimiter(key, i + 1, LONG));
  keys.forEach((key, i) => {
    // A lone surrogate reads as U+FFFD, so those two keys are one limiter.
    const expected = key === '\uD800' ? keys.indexOf('\uFFFD') + 1 : i + 1;
    assert.equal(rw.getTokens(key), expected, JSON.stringify(key.slice(0, 20)) + ` (${key.length})`);
  });
  assert.equal(rw.getTokens('us'), -1);
  assert.equal(rw.getTokens('x'.repeat(253)), -1, 'a long key does not match its prefix');
});

test('createLimiter accepts the edge settings and validates in order', () => {
  const rw = new RateWarden();
  assert.equal(rw.createLimiter('zero', 0, 1), true);
  assert.equal(rw.tryRequest('zero'), false);
  assert.equal(rw.createLimiter('neg-penalty', 5, 1000, false, 0, -5), true);
  assert.throws(() => rw.createLimiter('', -1, 0), { message: 'Key cannot be empty' });
  assert.throws(() => rw.createLimiter('k', -1, 0), { message: 'maxTokens cannot be negative' });
  assert.throws(() => rw.createLimiter('k', 1, 0, false, -1), { message: 'refillTimeMs must be positive' });
});

test('createLimiter on an existing key starts it afresh', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 10, LONG, false, 0, 10);
  for (let i = 0; i < 7; i++) rw.tryRequest('k');
  rw.addPenalty('k', 5);
  rw.createLimiter('k', 3, LONG);
  assert.equal(rw.getTokens('k'), 3);
  assert.equal(rw.getCurrentLimit('k'), 3);
  assert.deepEqual(rw.getRateLimitInfo('k').remaining, 3);
});

test('removeLimiter takes a key out of service and always returns true', () => {
  const rw = new RateWarden();
  assert.equal(rw.removeLimiter('never'), true);
  rw.createLimiter('k', 5, LONG);
  assert.equal(rw.removeLimiter('k'), true);
  assert.equal(rw.tryRequest('k'), false);
  assert.equal(rw.getTokens('k'), -1);
  assert.equal(rw.getCurrentLimit('k'), -1);
  assert.deepEqual(rw.getRateLimitInfo('k'), { limit: 0, remaining: 0, reset: 0, blocked: false });
  rw.createLimiter('k', 2, LONG);
  assert.equal(rw.getTokens('k'), 2);
});

test('many keys beyond the initial table size all keep their own limiters', () => {
  const rw = new RateWarden({ bucketCount: 1024 });
  const n = 5000;
  for (let i = 0; i < n; i++) rw.createLimiter(`key:${i}`, (i % 7) + 1, LONG);
  for (let i = 0; i < n; i += 3) rw.removeLimiter(`key:${i}`);
  for (let i = 0; i < n; i++) {
    assert.equal(rw.getTokens(`key:${i}`), i % 3 === 0 ? -1 : (i % 7) + 1, `key:${i}`);
  }
});

test('getRateLimitInfo: the property order, the sentinel, and a window entry', () => {
  const rw = new RateWarden();
  const none = rw.getRateLimitInfo('missing');
  assert.deepEqual(Object.keys(none), ['limit', 'remaining', 'reset', 'blocked']);
  assert.deepEqual(none, { limit: 0, remaining: 0, reset: 0, blocked: false });

  rw.createLimiter('k', 4, 60_000);
  rw.tryRequest('k');
  const info = rw.getRateLimitInfo('k');
  assert.deepEqual(Object.keys(info), ['limit', 'remaining', 'reset', 'blocked']);
  assert.equal(info.limit, 4);
  assert.equal(info.remaining, 3);
  assert.equal(info.blocked, false);
  assert.ok(Number.isInteger(info.reset) && info.reset >= 60_000, String(info.reset));
  assert.equal(Object.getPrototypeOf(info), Object.prototype);
  // The window does not move while it runs.
  assert.equal(rw.getRateLimitInfo('k').reset, info.reset);
});

test('result objects are plain data even when Object.prototype has setters', () => {
  const names = ['limit', 'remaining', 'reset', 'blocked', 'retryAfter', 'totalRequests', 'allowRate'];
  for (const name of names) {
    Object.defineProperty(Object.prototype, name, {
      configurable: true, set() { throw new Error(`setter ${name} ran`); }, get() { return 'inherited'; },
    });
  }
  try {
    const rw = new RateWarden();
    rw.createLimiter('k', 1, LONG, false, 5000);
    rw.tryRequest('k');
    rw.tryRequest('k');
    const info = rw.getRateLimitInfo('k');
    assert.deepEqual(Object.keys(info), ['limit', 'remaining', 'reset', 'blocked', 'retryAfter']);
    assert.equal(info.blocked, true);
    assert.ok(info.retryAfter === 4 || info.retryAfter === 5, String(info.retryAfter));
    assert.equal(rw.getStats().totalRequests, 2);
  } finally {
    for (const name of names) delete Object.prototype[name];
  }
});

test('a blocked key reports its block and refuses until it ends', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 1, 10, false, 60_000);
  assert.equal(rw.tryRequest('k'), true);
  assert.equal(rw.tryRequest('k'), false); // starts the block
  const info = rw.getRateLimitInfo('k');
  assert.deepEqual(Object.keys(info), ['limit', 'remaining', 'reset', 'blocked', 'retryAfter']);
  assert.equal(info.blocked, true);
  assert.equal(info.remaining, 0);
  assert.ok(info.retryAfter >= 58 && info.retryAfter <= 60, String(info.retryAfter));
  assert.equal(rw.tryRequest('k'), false);
});

test('penalties lower the ceiling down to a tenth and come off again', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 100, LONG, false, 0, 10);
  const steps = [
    ['addPenalty', 5, 50],
    ['addPenalty', 5, 10],
    ['addPenalty', 15, 10],
    ['removePenalty', 10, 10],
    ['removePenalty', 100, 100],
    ['addPenalty', -3, 100],
    ['removePenalty', 1, 100],
    ['addPenalty', 4, 90],
    ['removePenalty', -2, 70],
  ];
  for (const [op, points, ceiling] of steps) {
    assert.equal(rw[op]('k', points), true);
    assert.equal(rw.getCurrentLimit('k'), ceiling, `${op}(${points})`);
  }
  // Tokens follow the ceiling only at the next refill.
  assert.equal(rw.getTokens('k'), 100);
  assert.equal(rw.getRateLimitInfo('k').limit, 70);

  rw.createLimiter('zero', 0, LONG, false, 0, 5);
  rw.addPenalty('zero', 1);
  assert.equal(rw.getCurrentLimit('zero'), 0);  // never above maxTokens
  rw.createLimiter('off', 10, LONG);
  assert.equal(rw.addPenalty('off', 5), true);
  assert.equal(rw.getCurrentLimit('off'), 10);
  assert.equal(rw.addPenalty('missing', 5), true);
  assert.equal(rw.removePenalty('missing', 5), true);
  assert.equal(rw.getCurrentLimit('missing'), -1);
});

test('a whole-window limiter refills once its window has passed', async () => {
  const rw = new RateWarden();
  rw.createLimiter('w', 3, 300);
  assert.equal(drain(rw, 'w'), 3);
  assert.equal(rw.tryRequest('w'), false);
  await sleep(650);
  assert.equal(rw.getTokens('w'), 0, 'getTokens does not refill');
  assert.equal(drain(rw, 'w'), 3);
});

test('a continuous limiter earns tokens at its rate, even when polled faster than one token', async () => {
  const rw = new RateWarden();
  rw.createLimiter('c', 10, 1000, true);
  assert.equal(drain(rw, 'c'), 10);
  // One token per 100 ms, polled every 30 ms for about 1.2 s: a poll that
  // dropped the unearned part of a token would never admit anything.
  let admitted = 0;
  const start = Date.now();
  while (Date.now() - start < 1200) {
    await sleep(30);
    if (rw.tryRequest('c')) admitted++;
  }
  assert.ok(admitted >= 4 && admitted <= 14, `admitted ${admitted}`);
});

test('a refusal with a block duration blocks the key for that long', async () => {
  const rw = new RateWarden();
  rw.createLimiter('b', 1, 50, false, 1500);
  assert.equal(rw.tryRequest('b'), true);
  assert.equal(rw.tryRequest('b'), false);
  await sleep(100);
  assert.equal(rw.tryRequest('b'), false, 'still blocked though the window has passed');
  assert.equal(rw.getRateLimitInfo('b').blocked, true);
  await sleep(2000);
  assert.equal(rw.getRateLimitInfo('b').blocked, false);
  assert.equal(rw.tryRequest('b'), true);
});

test('instances are independent', () => {
  const a = new RateWarden();
  const b = new RateWarden();
  a.createLimiter('k', 1, LONG);
  a.addToWhitelist('ip');
  assert.equal(b.getTokens('k'), -1);
  assert.equal(b.isWhitelisted('ip'), false);
  assert.equal(b.tryRequest('k'), false);
  assert.equal(a.getStats().totalRequests, 0);
});

test('penalty points never lift a limiter of 0 tokens: it admits nothing after any window', async () => {
  const rw = new RateWarden();
  for (const sliding of [false, true]) {
    rw.createLimiter('zero', 0, 20, sliding, 0, 5);
    rw.addPenalty('zero', 3);
    assert.equal(rw.getCurrentLimit('zero'), 0);
    await sleep(60);
    assert.equal(rw.tryRequest('zero'), false);
    assert.equal(rw.getRateLimitInfo('zero').limit, 0);
  }
});

test('a request of several tokens takes them all or none', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 5, LONG);
  assert.equal(rw.tryRequest('k', '', 3), true);
  assert.equal(rw.tryRequest('k', '', 3), false);
  assert.equal(rw.getTokens('k'), 2);
  assert.equal(rw.tryRequest('k', undefined, 2), true);
  assert.equal(rw.getTokens('k'), 0);
  // A missing or non-number cost is 1, as before.
  rw.createLimiter('one', 2, LONG);
  for (const cost of [undefined, null, '3', 3n, {}]) {
    rw.createLimiter('one', 2, LONG);
    assert.equal(rw.tryRequest('one', '', cost), true, String(cost));
    assert.equal(rw.getTokens('one'), 1, String(cost));
  }
});

test('a cost that is not a positive safe integer is a TypeError that changes nothing', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 5, LONG);
  for (const cost of [0, -1, 1.5, NaN, Infinity, -Infinity, 2 ** 53, -0]) {
    for (const method of ['tryRequest', 'tryRequestWithInfo']) {
      assert.throws(() => rw[method]('k', '', cost), { name: 'TypeError', message: 'cost must be a positive safe integer' },
        `${method} ${cost}`);
    }
  }
  assert.equal(rw.getTokens('k'), 5);
  assert.equal(rw.getStats().totalRequests, 0);
  assert.equal(rw.tryRequest('k', '', Number.MAX_SAFE_INTEGER), false);
});

test('tryRequestWithInfo reports the decision and the state it left, in property order', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 3, LONG, false, 0);
  const d = rw.tryRequestWithInfo('k', '', 2);
  assert.deepEqual(Object.keys(d), ['allowed', 'limit', 'remaining', 'reset', 'retryAfter', 'blocked']);
  assert.equal(d.allowed, true);
  assert.equal(d.limit, 3);
  assert.equal(d.remaining, 1);
  assert.equal(d.retryAfter, 0);
  assert.equal(d.blocked, false);
  assert.equal(d.reset, rw.getRateLimitInfo('k').reset);

  const refused = rw.tryRequestWithInfo('k', '', 2);
  assert.equal(refused.allowed, false);
  assert.equal(refused.remaining, 1);
  assert.equal(refused.retryAfter, Math.ceil(LONG / 1000));
  assert.deepEqual(rw.tryRequestWithInfo('nobody'),
    { allowed: false, limit: 0, remaining: 0, reset: 0, retryAfter: 0, blocked: false });
  assert.deepEqual(rw.getStats().totalRequests, 3);
});

test('tryRequestWithInfo: a client that waits retryAfter seconds is admitted, never earlier than told', async () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 1, 1200, false, 0);
  assert.equal(rw.tryRequest('k'), true);
  const d = rw.tryRequestWithInfo('k');
  assert.equal(d.allowed, false);
  assert.equal(d.retryAfter, 2);  // 1.2 s rounded up, never down
  await sleep(d.retryAfter * 1000);
  assert.equal(rw.tryRequest('k'), true);
});
