'use strict';
// The store side of fleet budgets against real redis-server and nats-server
// processes: what one take and one give-back do to a bucket, key encodings,
// settings that change, racing writers, scripts lost by the server, and
// stores that never answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const Redis = require('ioredis');
const { createClient } = require('redis');
const { connect: natsConnect } = require('@nats-io/transport-node');
const { Kvm } = require('@nats-io/kv');
const { startRedis, startNats } = require('../support/servers');
const { redisFleet, natsFleet, FleetStoreError, internals } = require('../../lib/fleet');

const HOUR = 3600000;
const windowed = (maxTokens, refillTimeMs = HOUR) => ({ maxTokens, refillTimeMs, slidingWindow: false });
const continuous = (maxTokens, refillTimeMs = HOUR) => ({ maxTokens, refillTimeMs, slidingWindow: true });

let redis;
let nats;
let io;
let nodeRedis;
let nc;
let kv;
test.before(async () => {
  [redis, nats] = await Promise.all([startRedis(), startNats()]);
  io = new Redis(redis.port, '127.0.0.1', { lazyConnect: true });
  await io.connect();
  nodeRedis = await createClient({ url: `redis://127.0.0.1:${redis.port}` }).connect();
  nc = await natsConnect({ servers: `127.0.0.1:${nats.port}` });
  kv = await new Kvm(nc).create('fleet-store-test', { history: 1 });
});
test.after(async () => {
  io.disconnect();
  await nodeRedis.quit();
  await nc.close();
  await Promise.all([redis.cleanup(), nats.cleanup()]);
});

let unique = 0;
const fresh = (name) => `${name}:${++unique}`;

// Every adapter the tests run: both Redis clients and NATS.
const adapters = () => [
  ['ioredis', redisFleet(io)],
  ['node-redis', redisFleet(nodeRedis)],
  ['nats', natsFleet(kv)],
];

test('a take gives up to the asked amount, a quarter of what is left at most, never more than the bucket holds', async () => {
  for (const [name, store] of adapters()) {
    const key = fresh('take');
    const s = windowed(100);
    const takes = [];
    for (const want of [10, 1000, 1000, 5, 1000]) takes.push((await store.take(key, want, s)).taken);
    // 100 -> 90 (asked 10), then a quarter of 90 rounded up, and so on.
    assert.deepEqual(takes, [10, 23, 17, 5, 12], name);
    let left = 100 - takes.reduce((a, b) => a + b);
    let answer;
    while (left > 0) {
      answer = await store.take(key, 1000, s);
      assert.ok(answer.taken >= 1, name);
      left -= answer.taken;
    }
    assert.equal(left, 0, name);
    answer = await store.take(key, 5, s);
    assert.equal(answer.taken, 0, name);
    assert.equal(answer.remaining, 0, name);
    // An empty whole window says when the next one starts.
    assert.ok(answer.nextMs > 0 && answer.nextMs <= HOUR, name);
    assert.equal(answer.nextMs, answer.leaseMs, name);
  }
});

test('a whole window starts at first use and its tokens go back only into it', async () => {
  for (const [name, store] of adapters()) {
    const key = fresh('window');
    const first = await store.take(key, 4, windowed(10));
    assert.equal(first.taken, 3, name); // a quarter of 10, rounded up
    assert.ok(first.leaseMs <= HOUR && first.leaseMs > HOUR - 5000, name);
    assert.equal(await store.giveBack(key, 2, windowed(10), first.window), 2, name);
    assert.equal((await store.take(key, 1, windowed(10))).remaining, 8, name);
    // Given back into another window, tokens would be spent twice.
    assert.equal(await store.giveBack(key, 2, windowed(10), 'another window'), 0, name);
    // Never above the ceiling.
    assert.equal(await store.giveBack(key, 50, windowed(10), first.window), 2, name);
    assert.equal((await store.take(key, 1, windowed(10))).remaining, 9, name);
  }
});

test('a window that has ended refills the bucket for the next one', async () => {
  for (const [name, store] of adapters()) {
    const key = fresh('short');
    const s = windowed(2, 150);
    let answer = await store.take(key, 2, s);
    while (answer.remaining > 0) answer = await store.take(key, 2, s);
    answer = await store.take(key, 1, s);
    assert.equal(answer.taken, 0, name);
    await new Promise((r) => setTimeout(r, answer.nextMs + 20));
    answer = await store.take(key, 1, s);
    assert.equal(answer.taken, 1, name);
    assert.equal(answer.remaining, 1, name);
  }
});

test('a continuous bucket answers the time to its next token', async () => {
  for (const [name, store] of adapters()) {
    const key = fresh('continuous');
    const s = continuous(4, HOUR);
    let answer;
    let taken = 0;
    do {
      answer = await store.take(key, 4, s);
      taken += answer.taken;
    } while (answer.taken > 0);
    assert.equal(taken, 4, name);
    // One token per quarter hour; a little of it may have passed already.
    assert.ok(answer.nextMs > HOUR / 4 - 5000 && answer.nextMs <= HOUR / 4, `${name}: ${answer.nextMs}`);
    assert.equal(await store.giveBack(key, 9, s, ''), 4, name);
  }
});

test('continuous refill carries the part of a token it has not paid out yet', () => {
  const { advance } = internals;
  const s = continuous(10, 1000); // one token per 100 ms
  let state = advance(null, 0, s);
  state.t = 0;
  // Polled every 60 ms: a token at 120 ms, the rest carried, not dropped.
  const seen = [];
  for (let now = 60; now <= 600; now += 60) {
    state = advance(state, now, s);
    seen.push(state.t);
  }
  assert.deepEqual(seen, [0, 1, 1, 2, 3, 3, 4, 4, 5, 6]);
  // A full bucket earns nothing while it waits.
  state = advance({ t: 10, s: 0, w: '1', e: 'x' }, 5000, s);
  assert.deepEqual(state, { t: 10, s: 5000, w: '1', e: 'x' });
  // The clock going backwards adds nothing.
  assert.deepEqual(advance({ t: 3, s: 1000, w: '1', e: 'x' }, 500, s), { t: 3, s: 1000, w: '1', e: 'x' });
});

test('the last writer\'s settings apply; a change of refill style starts the bucket afresh', async () => {
  for (const [name, store] of adapters()) {
    const key = fresh('settings');
    await store.take(key, 1, windowed(100));
    // A lower ceiling caps what is left at once.
    assert.equal((await store.take(key, 1, windowed(5))).remaining, 4, name);
    // The other style reads the fields differently: a fresh bucket.
    assert.equal((await store.take(key, 1, continuous(5))).remaining, 4, name);
  }
});

test('Redis buckets expire when they would be full again', async () => {
  const store = redisFleet(io);
  const w = fresh('expire');
  await store.take(w, 1, windowed(10, 60000));
  const windowTtl = await io.pttl(internals.redisKey('rlf:', w));
  assert.ok(windowTtl > 55000 && windowTtl <= 60000, String(windowTtl));
  const c = fresh('expire');
  await store.take(c, 3, continuous(10, 60000)); // 3 of 10 gone: full again in 18 s
  const continuousTtl = await io.pttl(internals.redisKey('rlf:', c));
  assert.ok(continuousTtl > 13000 && continuousTtl <= 18000, String(continuousTtl));
});

test('distinct keys never share a store key, and no key breaks a connection', async () => {
  const { redisKey, natsKey, LONG_KEY_BYTES } = internals;
  const keys = ['a:b', 'a_b', 'a.b', 'a b', 'a*b', 'a>b', 'é', 'e\u0301', '', '\0', 'k:x', 'h:x',
    'x'.repeat(LONG_KEY_BYTES), 'x'.repeat(LONG_KEY_BYTES + 1), 'y'.repeat(100000), '\u{1F600}'.repeat(300)];
  for (const [name, encode] of [['redis', redisKey], ['nats', natsKey]]) {
    const encoded = keys.map((k) => encode('rlf:', k));
    assert.equal(new Set(encoded).size, keys.length, name);
    assert.ok(encoded.every((k) => Buffer.byteLength(k) < 1200), name);
  }
  assert.ok(keys.map((k) => natsKey('rlf:', k)).every((k) => /^[-\w=]+(\.[-\w=]+)*$/.test(k)));
  // Each one works on the real servers, one after the other on one connection.
  for (const [name, store] of adapters()) {
    for (const k of keys) {
      const key = `${fresh('odd')}${k}`;
      assert.equal((await store.take(key, 1, windowed(3))).taken, 1, `${name}: ${JSON.stringify(k).slice(0, 40)}`);
    }
  }
});

test('racing takes from several clients never hand out more than the bucket holds', async () => {
  for (const [name, make] of [
    ['redis', () => redisFleet(io)],
    ['nats', () => natsFleet(kv, { timeoutMs: 10000 })],
  ]) {
    const key = fresh('race');
    const stores = [make(), make(), make()];
    const answers = await Promise.all(Array.from({ length: 30 }, (_, i) => stores[i % 3].take(key, 2, windowed(20))));
    assert.equal(answers.reduce((sum, a) => sum + a.taken, 0), 20, name);
  }
});

test('a server that lost its scripts gets them again', async () => {
  for (const [name, store] of [['ioredis', redisFleet(io)], ['node-redis', redisFleet(nodeRedis)]]) {
    const key = fresh('noscript');
    await store.take(key, 1, windowed(10));
    await io.script('FLUSH');
    assert.equal((await store.take(key, 1, windowed(10))).taken, 1, name);
  }
});

test('a NATS connection is given its own bucket, made when missing, with the key age asked for', async () => {
  const store = natsFleet(nc, { bucket: 'fleet-made-here', ttlMs: 120000 });
  assert.equal((await store.take('k', 1, windowed(10))).taken, 1);
  const status = await (await new Kvm(nc).open('fleet-made-here')).status();
  assert.equal(status.bucket, 'fleet-made-here');
  assert.equal(status.ttl, 120000);
});

test('the NATS clock comes from the server stamps of its own writes', async () => {
  const store = natsFleet(kv);
  await store.take(fresh('clock'), 1, windowed(10));
  // Same machine, so the server's clock is ours, and the bracket is a round trip.
  assert.ok(Math.abs(store._offset) < 50, String(store._offset));
  assert.ok(store._offsetError < 50, String(store._offsetError));
});

test('adapter options and clients are checked', () => {
  const bad = [
    [() => redisFleet(), /ioredis/],
    [() => redisFleet({}), /ioredis/],
    [() => redisFleet(io, 5), /options must be an object/],
    [() => redisFleet(io, { prefix: 1 }), /prefix must be a string/],
    [() => redisFleet(io, { timeoutMs: 0 }), /timeoutMs must be a positive number/],
    [() => redisFleet(io, { timeoutMs: Infinity }), /timeoutMs/],
    [() => redisFleet(io, { onStoreError: 'ignore' }), /onStoreError/],
    [() => natsFleet(), /key-value bucket/],
    [() => natsFleet({}), /key-value bucket/],
    [() => natsFleet(nc, { bucket: 'a.b' }), /bucket must be/],
    [() => natsFleet(nc, { ttlMs: -1 }), /ttlMs/],
  ];
  for (const [make, message] of bad) assert.throws(make, (err) => err instanceof TypeError && message.test(err.message));
  const store = redisFleet(io, { prefix: 'p:', timeoutMs: 50, onStoreError: 'refuse' });
  assert.deepEqual([store.prefix, store.timeoutMs, store.onStoreError], ['p:', 50, 'refuse']);
  assert.deepEqual([redisFleet(io).prefix, redisFleet(io).onStoreError], ['rlf:', 'local']);
});

test('a store that accepts and never answers fails the call once timeoutMs has passed', async () => {
  const sockets = new Set();
  const silent = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const client = new Redis(silent.address().port, '127.0.0.1', { enableReadyCheck: false, maxRetriesPerRequest: 0, lazyConnect: true });
  client.on('error', () => {});
  client.connect().catch(() => {});
  try {
    const store = redisFleet(client, { timeoutMs: 100 });
    await assert.rejects(store.take('k', 1, windowed(10)), FleetStoreError);
  } finally {
    client.disconnect();
    for (const s of sockets) s.destroy();
    silent.close();
  }
});
