'use strict';
// The Redis back end against a real redis-server: the keys and values each
// operation leaves, sharing between instances, a server that goes away and
// comes back, authentication and database choice, failover, time limits, and
// the connection's lifetime.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { startRedis, redisCli, redisCliAuth, waitFor } = require('../support/servers');
const { RateWarden } = require('../..');

const HOUR = 3600000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const run = promisify(execFile);

let redis;
test.before(async () => { redis = await startRedis(); });
test.after(async () => { await redis.cleanup(); });

const connect = (extra = {}, port = redis.port) => new RateWarden({ redis: { host: '127.0.0.1', port, ...extra } });
const cli = (...args) => redisCli(redis.port, ...args);

test('the token script creates, takes from and leaves alone the shared count', () => {
  // seed: what the key holds before the request (undefined: no key).
  const cases = [
    { seed: undefined, limit: 10, allowed: true, after: '9' },
    { seed: undefined, limit: 0, allowed: false, after: '0' },
    { seed: '0', limit: 10, allowed: false, after: '0' },
    { seed: '-3', limit: 10, allowed: false, after: '-3' },
    { seed: '100', limit: 10, allowed: true, after: '99' },
    { seed: 'abc', limit: 10, allowed: false, after: 'abc' },
  ];
  const w = connect();
  cases.forEach((c, i) => {
    if (c.seed !== undefined) cli('SET', `rl:script:${i}`, c.seed);
    w.createLimiter(`k${i}`, c.limit, HOUR, false, 0, 0, `script:${i}`);
    assert.equal(w.tryRequest(`k${i}`), c.allowed, `case ${i}`);
    assert.equal(cli('GET', `rl:script:${i}`), c.after, `case ${i}`);
  });
});

test('a cost above 1 on a limiter with a shared count throws; local limiters take it', () => {
  const w = connect();
  w.createLimiter('shared-cost', 10, HOUR, false, 0, 0, 'cost');
  w.createLimiter('local-cost', 10, HOUR);
  const message = 'cost above 1 is not supported for a limiter with a distributedKey on a shared store';
  assert.throws(() => w.tryRequest('shared-cost', '', 2), { name: 'Error', message });
  assert.throws(() => w.tryRequestWithInfo('shared-cost', '', 2), { name: 'Error', message });
  assert.equal(cli('EXISTS', 'rl:cost'), '0');
  assert.equal(w.getStats().totalRequests, 0);
  assert.equal(w.tryRequest('shared-cost', '', 1), true);
  assert.equal(w.tryRequest('local-cost', '', 4), true);
  assert.equal(w.getTokens('local-cost'), 6);
});

test('a shared token taken for a request the local bucket refuses is given back', () => {
  const w = connect();
  cli('SET', 'rl:giveback', '50');
  w.createLimiter('one', 1, HOUR, false, 0, 0, 'giveback');
  assert.equal(w.tryRequest('one'), true);
  assert.equal(cli('GET', 'rl:giveback'), '49');
  assert.equal(w.tryRequest('one'), false);
  assert.equal(cli('GET', 'rl:giveback'), '49');
});

test('a new window sets the shared count to the ceiling, whatever it held', async () => {
  const w = connect();
  cli('SET', 'rl:window:n', '0');
  cli('SET', 'rl:window:t', 'text');
  w.createLimiter('n', 5, 300, false, 0, 0, 'window:n');
  w.createLimiter('t', 5, 300, false, 0, 0, 'window:t');
  assert.equal(w.tryRequest('n'), false);
  assert.equal(w.tryRequest('t'), false);
  await sleep(700); // well past the 300 ms window
  assert.equal(w.tryRequest('n'), true);
  assert.equal(w.tryRequest('t'), true);
  assert.equal(cli('GET', 'rl:window:n'), '4');
  assert.equal(cli('GET', 'rl:window:t'), '4');
});

test('the prefix goes in front of the key as it is', () => {
  const cases = [{ prefix: 'app:', key: 'app:abc' }, { prefix: '', key: 'abc' }, { prefix: 'a b', key: 'a babc' }];
  for (const c of cases) {
    const w = connect({ prefix: c.prefix });
    w.createLimiter('x', 3, HOUR, false, 0, 0, 'abc');
    w.tryRequest('x');
    assert.equal(cli('GET', c.key), '2', JSON.stringify(c));
    cli('DEL', c.key);
  }
});

test('distributed keys that differ after a NUL byte keep separate counts', () => {
  const w = connect();
  w.createLimiter('a', 5, HOUR, false, 0, 0, 'nul\0a');
  w.createLimiter('b', 5, HOUR, false, 0, 0, 'nul\0b');
  assert.equal(w.tryRequest('a'), true);
  assert.equal(w.tryRequest('a'), true);
  assert.equal(w.tryRequest('b'), true);
  assert.deepEqual(cli('--no-raw', 'KEYS', 'rl:nul*').split('\n').map((l) => l.replace(/^\d+\) /, '')).sort(),
    ['"rl:nul\\x00a"', '"rl:nul\\x00b"']);
  assert.equal(cli('--no-raw', 'GET', 'rl:nul').trim(), '(nil)');
});

test('two instances draw from one shared count', () => {
  const a = connect();
  const b = connect();
  cli('SET', 'rl:pool', '3');
  a.createLimiter('x', 1000, HOUR, false, 0, 0, 'pool');
  b.createLimiter('y', 1000, HOUR, false, 0, 0, 'pool');
  assert.deepEqual([a.tryRequest('x'), b.tryRequest('y'), a.tryRequest('x'), b.tryRequest('y'), a.tryRequest('x')],
    [true, true, true, false, false]);
  assert.equal(cli('GET', 'rl:pool'), '0');
});

test('shared counting resumes after the Redis server restarts', async () => {
  const own = await startRedis();
  try {
    const w = connect({}, own.port);
    w.createLimiter('local', 2, HOUR, false, 0, 0, 'gone');
    w.createLimiter('back', 1000, HOUR, false, 0, 0, 'back');
    await own.stop();
    // No reply: the local bucket decides alone.
    assert.deepEqual([w.tryRequest('local'), w.tryRequest('local'), w.tryRequest('local')], [true, true, false]);
    await own.start();
    // Reconnects are paced at one a second; keep asking until one lands.
    await waitFor(() => { w.tryRequest('back'); return redisCli(own.port, 'EXISTS', 'rl:back') === '1'; },
      'the shared count to reappear', 15000);
    const left = Number(redisCli(own.port, 'GET', 'rl:back'));
    assert.ok(left >= 0 && left < 1000, `left ${left}`);
    w.tryRequest('back');
    assert.equal(Number(redisCli(own.port, 'GET', 'rl:back')), left - 1);
  } finally {
    await own.cleanup();
  }
});

test('timeoutMs lets a call return when the server stops answering', async () => {
  const own = await startRedis();
  const child = path.join(__dirname, 'fixtures', 'redis_stalled.js');
  try {
    process.kill(own.pid, 'SIGSTOP');
    // The kernel still accepts the connection; only the commands go unanswered.
    const { stdout } = await run(process.execPath, [child, String(own.port), '200'], { timeout: 30000 });
    assert.deepEqual(JSON.parse(stdout), { allowed: [true, true, false] });
  } finally {
    try { process.kill(own.pid, 'SIGCONT'); } catch { /* gone */ }
    await own.cleanup();
  }
});

test('a collected instance closes its connection', async () => {
  const child = path.join(__dirname, 'fixtures', 'redis_gc.js');
  const { stdout } = await run(process.execPath, ['--expose-gc', child, String(redis.port)], { timeout: 30000 });
  const { before, during, after } = JSON.parse(stdout);
  assert.equal(during, before + 1);
  assert.equal(after, before);
});

test('a password, an ACL user and a database are sent on connecting; a refusal names no secret', async () => {
  const secret = 'pw-7f3a9c';
  const own = await startRedis(0, { args: ['--requirepass', secret, '--user', 'alice', 'on', '>alice-9b2e', '~*', '&*', '+@all'] });
  try {
    const cli = (...args) => redisCliAuth(own.port, secret, ...args);
    const good = [
      { options: { password: secret }, db: '0', key: 'auth:default' },
      { options: { username: 'alice', password: 'alice-9b2e' }, db: '0', key: 'auth:alice' },
      { options: { password: secret, db: 3 }, db: '3', key: 'auth:db' },
    ];
    for (const c of good) {
      const w = connect(c.options, own.port);
      w.createLimiter('x', 5, HOUR, false, 0, 0, c.key);
      assert.equal(w.tryRequest('x'), true, JSON.stringify(c.options));
      assert.equal(cli('-n', c.db, 'GET', `rl:${c.key}`), '4', JSON.stringify(c.options));
    }
    const bad = [
      { options: { password: 'wrong-4d1c' }, message: 'Redis connection failed: Redis connection error: authentication failed: WRONGPASS' },
      { options: { username: 'alice', password: secret }, message: 'Redis connection failed: Redis connection error: authentication failed: WRONGPASS' },
      { options: { username: 'nobody', password: 'alice-9b2e' }, message: 'Redis connection failed: Redis connection error: authentication failed: WRONGPASS' },
      { options: { password: secret, db: 99 }, message: 'Redis connection failed: Redis connection error: SELECT 99 failed: ERR DB index is out of range' },
      // Without a password SELECT meets the missing authentication first.
      { options: { db: 1 }, message: /^Redis connection failed: Redis connection error: SELECT 1 failed: NOAUTH/ },
    ];
    for (const c of bad) {
      assert.throws(() => connect(c.options, own.port), (e) => {
        if (typeof c.message === 'string') assert.equal(e.message, c.message);
        else assert.match(e.message, c.message);
        for (const s of [secret, 'alice-9b2e', 'wrong-4d1c']) assert.ok(!e.message.includes(s), e.message);
        return true;
      });
    }
  } finally {
    await own.cleanup();
  }
});

test('a reconnection authenticates and selects the database again before anything else', async () => {
  const secret = 'pw-reconnect';
  const own = await startRedis(0, { args: ['--requirepass', secret] });
  try {
    const w = connect({ password: secret, db: 2 }, own.port);
    w.createLimiter('x', 1000, HOUR, false, 0, 0, 'again');
    assert.equal(w.tryRequest('x'), true);
    await own.restart(); // same port and password, counts lost
    await waitFor(() => {
      w.tryRequest('x');
      return redisCliAuth(own.port, secret, '-n', '2', 'EXISTS', 'rl:again') === '1';
    }, 'the count to reappear in database 2', 15000);
    assert.equal(redisCliAuth(own.port, secret, '-n', '0', 'EXISTS', 'rl:again'), '0');
    const stats = w.getStoreStats();
    assert.ok(stats.reconnects >= 1, JSON.stringify(stats));
    assert.ok(stats.storeErrors >= 1, JSON.stringify(stats));
  } finally {
    await own.cleanup();
  }
});

test('after a failover the promoted replica takes the shared counts again', async () => {
  const primary = await startRedis();
  const replica = await startRedis(0, { args: ['--replicaof', '127.0.0.1', String(primary.port)] });
  try {
    const w = connect({}, replica.port);
    w.createLimiter('x', 1000, HOUR, false, 0, 0, 'failover');
    assert.equal(w.tryRequest('x'), true); // READONLY: decided locally
    assert.equal(w.getStoreStats().localDecisions, 1);
    redisCli(replica.port, 'REPLICAOF', 'NO', 'ONE');
    await waitFor(() => { w.tryRequest('x'); return redisCli(replica.port, 'EXISTS', 'rl:failover') === '1'; },
      'the count on the promoted replica', 15000);
    assert.ok(w.getStoreStats().reconnects >= 1);
  } finally {
    await replica.cleanup();
    await primary.cleanup();
  }
});
