'use strict';
// Fleet mode under faults, against real redis-server and nats-server
// processes, through a proxy on 127.0.0.1 that delays, holds (a partition)
// or cuts: what an outage admits, that no token is stranded, that a store
// which lost a bucket is noticed, that garbage in the store keeps no one
// from a limit, and that every failure says so. Assertions count tokens and
// order events; none depends on how fast the machine is.
const test = require('node:test');
const assert = require('node:assert/strict');
const Redis = require('ioredis');
const { createClient } = require('redis');
const { connect: natsConnect } = require('@nats-io/transport-node');
const { Kvm } = require('@nats-io/kv');
const { startRedis, startNats, waitFor } = require('../support/servers');
const { FaultProxy } = require('../support/fault-proxy');
const { RateWarden } = require('../..');
const { redisFleet, natsFleet, internals, STORE_WARNING } = require('../../lib/fleet');

const HOUR = 3600000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let redis;
let nats;
let io;
let nc;
let kv;
test.before(async () => {
  [redis, nats] = await Promise.all([startRedis(), startNats()]);
  io = new Redis(redis.port, '127.0.0.1');
  nc = await natsConnect({ servers: `127.0.0.1:${nats.port}` });
  kv = await new Kvm(nc).create('fleet-faults', { history: 1 });
});
test.after(async () => {
  io.disconnect();
  await nc.close();
  await Promise.all([redis.cleanup(), nats.cleanup()]);
});

let unique = 0;
const fresh = (name) => `${name}-${++unique}`;

// Runs `body(proxy, slowKv)` with a NATS connection of its own through a
// fault proxy, `slowKv` its handle on the test bucket; closes both after.
async function throughProxy(body) {
  const proxy = await FaultProxy.start(nats.port);
  const slowNc = await natsConnect({ servers: `127.0.0.1:${proxy.port}` });
  try {
    return await body(proxy, await new Kvm(slowNc).open('fleet-faults'));
  } finally {
    await slowNc.close();
    await proxy.close();
  }
}

// The store warnings emitted while `body` runs, by code.
async function collectWarnings(body) {
  const seen = [];
  const listener = (w) => { if (w.name === STORE_WARNING) seen.push(w); };
  process.on('warning', listener);
  try {
    await body(seen);
    // Warnings are emitted on the next tick.
    await sleep(10);
  } finally {
    process.off('warning', listener);
  }
  return seen;
}

// Resolves on the next store warning of `code`.
function nextWarning(code) {
  return new Promise((resolve) => {
    const listener = (w) => {
      if (w.name !== STORE_WARNING || w.code !== code) return;
      process.off('warning', listener);
      resolve(w);
    };
    process.on('warning', listener);
  });
}

// A warden on a bucket of its own, through a proxy of its own.
async function proxied(options, maxTokens = 1000, refillTimeMs = HOUR, sliding = false) {
  const proxy = await FaultProxy.start(redis.port);
  const client = new Redis(proxy.port, '127.0.0.1', { maxRetriesPerRequest: null });
  client.on('error', () => {});
  await client.ping();
  const key = fresh('bucket');
  const warden = new RateWarden({ fleet: redisFleet(client, options) });
  warden.createLimiter('api', maxTokens, refillTimeMs, sliding, 0, 0, key);
  return {
    proxy, client, warden, key,
    async close() {
      await warden.close();
      client.disconnect();
      await proxy.close();
    },
  };
}

async function storeTokens(key, missing) {
  const t = await io.hget(internals.redisKey('rlf:', key), 't');
  return t === null ? missing : Number(t);
}

test('during a partition the default policy decides locally all along: acquire stays true past timeoutMs, every time', async () => {
  let warned;
  await collectWarnings(async (seen) => {
    const f = await proxied(undefined); // timeoutMs 1000, onStoreError 'local'
    try {
      assert.equal(await f.warden.acquire('api'), true);
      f.proxy.hold();
      // Drain the lease, so that the next acquire has to ask the store.
      while (f.warden.getTokens('api') > 0) f.warden.tryRequest('api');
      assert.equal(await f.warden.acquire('api'), true); // after timeoutMs, decided locally
      // Local leases last; none expires while a probe waits on the store.
      const answers = [];
      for (let i = 0; i < 40; i++) {
        answers.push(await f.warden.acquire('api'));
        await sleep(60);
      }
      assert.deepEqual(answers, answers.map(() => true));
      const stats = f.warden.getStoreStats();
      assert.ok(stats.storeErrors >= 1 && stats.localDecisions >= 40, JSON.stringify(stats));
      warned = [...seen];
    } finally {
      f.proxy.heal();
      await f.close();
    }
  });
  assert.deepEqual(warned.map((w) => w.code), ['RATEWARDEN_STORE_UNAVAILABLE']);
  assert.match(warned[0].message, /Redis fleet store .*took longer than 1000 ms/);
});

test('an outage warns once, a heal warns once, and the store decides again: under both policies', async () => {
  for (const policy of ['local', 'refuse']) {
    let warned;
    await collectWarnings(async (seen) => {
      const f = await proxied({ timeoutMs: 200, onStoreError: policy }, 100000);
      try {
        assert.equal(await f.warden.acquire('api'), true);
        f.proxy.hold();
        while (f.warden.getTokens('api') > 0) f.warden.tryRequest('api');
        assert.equal(await f.warden.acquire('api'), policy === 'local', policy);
        // Several probes fail while the partition lasts, and warn no more.
        await waitFor(() => f.warden.getStoreStats().storeErrors >= 3, 'probes that fail');
        const recovered = nextWarning('RATEWARDEN_STORE_RECOVERED');
        f.proxy.heal();
        await recovered;
        // The probe took nothing; the keys it stood for then refill from the store.
        const refills = f.warden.getStoreStats().leaseRefills;
        await waitFor(() => f.warden.getStoreStats().leaseRefills > refills, 'a refill from the store');
        // Decided by the store again, for the policy that refused too.
        const local = f.warden.getStoreStats().localDecisions;
        const refused = f.warden.getStoreStats().storeRefusals;
        await waitFor(async () => (await f.warden.acquire('api')) && f.warden.getTokens('api') > 0, 'a lease');
        assert.equal(f.warden.tryRequest('api'), true, policy);
        assert.equal(f.warden.getStoreStats().localDecisions, local, policy);
        assert.equal(f.warden.getStoreStats().storeRefusals, refused, policy);
        warned = [...seen];
      } finally {
        f.proxy.heal();
        await f.close();
      }
    });
    assert.deepEqual(warned.map((w) => w.code), ['RATEWARDEN_STORE_UNAVAILABLE', 'RATEWARDEN_STORE_RECOVERED'], policy);
  }
});

test('what a process admitted on its own is charged to the fleet once the store answers', async () => {
  for (const sliding of [false, true]) {
    const f = await proxied({ timeoutMs: 150 }, 40, HOUR, sliding);
    try {
      let admitted = 0;
      for (let i = 0; i < 3; i++) if (await f.warden.acquire('api')) admitted++;
      f.proxy.hold();
      while (f.warden.tryRequest('api')) admitted++;
      // Local decisions: this process's own bucket of 40 stands in.
      for (let i = 0; i < 10; i++) {
        if (await f.warden.acquire('api')) admitted++;
        await sleep(20);
      }
      assert.ok(f.warden.getStoreStats().localDecisions >= 10);
      await waitFor(() => f.warden.getStoreStats().storeErrors >= 2, 'a probe that fails');
      const recovered = nextWarning('RATEWARDEN_STORE_RECOVERED');
      f.proxy.heal();
      await recovered;
      const refills = f.warden.getStoreStats().leaseRefills;
      await waitFor(() => f.warden.getStoreStats().leaseRefills > refills, 'a refill from the store');
      const local = f.warden.getStoreStats().localDecisions;
      for (let i = 0; i < 100; i++) if (await f.warden.acquire('api')) admitted++;
      assert.equal(f.warden.getStoreStats().localDecisions, local);
      // Without the charge the fleet would have admitted 13 more than its 40.
      assert.ok(admitted <= 40, `admitted ${admitted} of 40 (${sliding ? 'continuous' : 'whole'})`);
    } finally {
      f.proxy.heal();
      await f.close();
    }
  }
});

test('takes answered after they timed out give their tokens back: nothing is stranded at timeoutMs below the round trip', async () => {
  for (const sliding of [false, true]) {
    const proxy = await FaultProxy.start(redis.port, { delayMs: 60 });
    const client = new Redis(proxy.port, '127.0.0.1');
    await client.ping();
    const key = fresh('late');
    const warden = new RateWarden({ fleet: redisFleet(client, { timeoutMs: 20, onStoreError: 'refuse' }) });
    warden.createLimiter('api', 100, HOUR, sliding, 0, 0, key);
    try {
      assert.equal(await warden.acquire('api'), false);
      // The probes go on, each timing out and answered late.
      await waitFor(() => warden.getStoreStats().storeErrors >= 20, 'twenty failed takes');
      assert.equal(warden.tryRequest('api'), false);
      await warden.close();
      // Every take reached the store and was answered late; every one gave back.
      // (A continuous bucket full again expires at once.)
      await waitFor(async () => [100, 'gone'].includes(await storeTokens(key, 'gone')), 'every token back', 10000);
    } finally {
      client.disconnect();
      await proxy.close();
    }
  }
});

test('a continuous lease answered slower than its own life is still spent, not void on arrival', async () => {
  // 32 per 9.6 s: a lease of one token lives 300 ms; the round trip is
  // 400 ms, well within timeoutMs.
  const proxy = await FaultProxy.start(redis.port, { delayMs: 200 });
  const client = new Redis(proxy.port, '127.0.0.1', { enableReadyCheck: false });
  const warden = new RateWarden({ fleet: redisFleet(client, { timeoutMs: 5000 }) });
  warden.createLimiter('api', 32, 9600, true, 0, 0, fresh('slow-continuous'));
  try {
    // acquire() spends the lease its refill brought: void on arrival, it refuses.
    assert.equal(await warden.acquire('api'), true);
    assert.equal(warden.getStoreStats().storeErrors, 0);
  } finally {
    await warden.close();
    client.disconnect();
    await proxy.close();
  }
});

test('a store that lost a bucket mid-window is noticed and restored to what the fleet had left', async () => {
  const cases = [
    ['redis, key deleted', (key) => io.del(internals.redisKey('rlf:', key)), 'redis'],
    ['redis restarted without persistence', async () => { await redis.restart(); }, 'redis'],
    ['nats, entry purged', (key) => kv.purge(internals.natsKey('rlf:', key)), 'nats'],
  ];
  for (const [name, lose, kind] of cases) {
    for (const sliding of [false, true]) {
      const label = `${name}, ${sliding ? 'continuous' : 'whole'}`;
      const client = kind === 'redis' ? new Redis(redis.port, '127.0.0.1', { maxRetriesPerRequest: null }) : null;
      if (client) client.on('error', () => {});
      const store = kind === 'redis' ? redisFleet(client, { timeoutMs: 5000 }) : natsFleet(kv);
      const key = fresh('lost');
      const warden = new RateWarden({ fleet: store });
      warden.createLimiter('api', 40, HOUR, sliding, 0, 0, key);
      try {
        let admitted = 0;
        for (let i = 0; i < 25; i++) if (await warden.acquire('api')) admitted++;
        while (warden.tryRequest('api')) admitted++;
        await lose(key);
        for (let i = 0; i < 100; i++) if (await warden.acquire('api')) admitted++;
        assert.equal(warden.getStoreStats().storeResets, 1, label);
        // A fresh bucket would have given another 40.
        assert.ok(admitted <= 40, `${label}: admitted ${admitted} of 40`);
      } finally {
        await warden.close();
        if (client) client.disconnect();
      }
    }
  }
  io.disconnect();
  io = new Redis(redis.port, '127.0.0.1');
});

test('garbage in any field of a stored bucket reads as a fresh bucket, and a Redis bucket always expires', async () => {
  const s = { maxTokens: 10, refillTimeMs: 60000, slidingWindow: false };
  const c = { ...s, slidingWindow: true };
  const redisCases = [
    ['t NaN', { t: 'nan', s: '0', w: '0', e: 'x' }, s],
    ['t -inf', { t: '-inf', s: '0', w: '0', e: 'x' }, s],
    ['t negative', { t: '-50', s: '0', w: '0', e: 'x' }, s],
    ['t text', { t: 'many', s: '0', w: '0', e: 'x' }, s],
    ['s NaN', { t: '3', s: 'nan', w: '0', e: 'x' }, s],
    ['s far ahead', { t: '0', s: '1e300', w: '0', e: 'x' }, s],
    ['s inf, continuous', { t: '0', s: 'inf', w: '1', e: 'x' }, c],
    ['t NaN, continuous', { t: 'nan', s: '0', w: '1', e: 'x' }, c],
    ['w of another style', { t: '0', s: String(Date.now()), w: 'z', e: 'x' }, s],
  ];
  const store = redisFleet(io);
  for (const [name, fields, settings] of redisCases) {
    const key = fresh('garbage');
    const storeKey = internals.redisKey('rlf:', key);
    await io.hset(storeKey, fields);
    const answer = await store.take(key, 1, settings);
    assert.deepEqual([answer.taken, answer.remaining], [1, 9], name);
    const ttl = await io.pttl(storeKey);
    assert.ok(ttl > 0 && ttl <= settings.refillTimeMs, `${name}: ttl ${ttl}`);
  }
  const natsStore = natsFleet(kv);
  const natsCases = [
    ['not JSON', '{"t":', s],
    ['t a string', JSON.stringify({ t: 'x', s: 0, w: '0', e: 'x' }), s],
    ['t negative', JSON.stringify({ t: -5, s: 0, w: '0', e: 'x' }), s],
    ['s far ahead', JSON.stringify({ t: 0, s: 1e300, w: '0', e: 'x' }), s],
    ['t null, continuous', JSON.stringify({ t: null, s: 0, w: '1', e: 'x' }), c],
    ['an array', '[1,2]', s],
  ];
  for (const [name, value, settings] of natsCases) {
    const key = fresh('garbage');
    await kv.put(internals.natsKey('rlf:', key), value);
    const answer = await natsStore.take(key, 1, settings);
    assert.deepEqual([answer.taken, answer.remaining], [1, 9], `nats: ${name}`);
  }
});

test('a NATS take writes only what changes: an empty bucket, a probe and a take past its time-out leave the entry as it was', () => throughProxy(async (proxy, slowKv) => {
  // Only the late take goes through the slow path with a short time-out:
  // a loaded machine must not turn the set-up's takes into time-outs too.
  const store = natsFleet(kv);
  const slowStore = natsFleet(slowKv, { timeoutMs: 30 });
  const s = { maxTokens: 4, refillTimeMs: HOUR, slidingWindow: false };
  const key = fresh('unchanged');
  const revision = async () => (await kv.get(internals.natsKey('rlf:', key))).revision;
  for (let i = 0; i < 4; i++) await store.take(key, 1, s); // a quarter at a time: empty now
  const before = await revision();
  const cases = [['a refill of an empty bucket', 2], ['a probe', 0]];
  for (const [name, amount] of cases) {
    const answer = await store.take(key, amount, s);
    assert.deepEqual([answer.taken, answer.remaining, await revision()], [0, 0, before], name);
  }
  // A round trip of 80 ms against a time-out of 30: the read is answered
  // late, and the write it would have made is never sent; the debit it
  // carried is then free to ride on the next take.
  const other = fresh('late-write');
  await store.take(other, 1, s);
  const stored = (await kv.get(internals.natsKey('rlf:', other))).revision;
  proxy.delayMs = 40;
  let lateError;
  const settled = new Promise((resolve) => {
    lateError = resolve;
  });
  await assert.rejects(slowStore.take(other, 1, s, { debit: [[0, 1]], onLateError: lateError, onLate: () => lateError(null) }),
    { timedOut: true });
  const err = await settled;
  assert.equal(err && err.abandoned, true);
  assert.equal((await kv.get(internals.natsKey('rlf:', other))).revision, stored);
}));

test('a NATS write acknowledged after its take timed out does not set the pace that its waits are sized on', () => throughProxy(async (proxy, slowKv) => {
  const slowStore = natsFleet(slowKv);
  const s = { maxTokens: 100, refillTimeMs: HOUR, slidingWindow: false };
  const key = fresh('pace');
  // A round trip of some milliseconds, so that the pace is not 0 on a fast
  // machine where a read and a write fit in one tick of Date.now().
  proxy.delayMs = 5;
  await slowStore.take(key, 1, s);
  proxy.delayMs = 0;
  const pace = slowStore._attemptMs;
  assert.ok(pace > 0);
  // The read is answered at once; the write's round trip is 300 ms against
  // a time-out of 200, so it lands, late.
  slowStore.timeoutMs = 200;
  const update = slowKv.update.bind(slowKv);
  slowKv.update = (...args) => {
    proxy.delayMs = 150;
    return update(...args).finally(() => { proxy.delayMs = 0; });
  };
  const late = new Promise((resolve) => {
    assert.rejects(slowStore.take(key, 1, s, { onLate: resolve }), { timedOut: true }).catch(resolve);
  });
  const answer = await late;
  assert.equal(answer.taken, 1);
  assert.equal(slowStore._attemptMs, pace);
}));

test('a NATS take that lost a race retries on what its watch of the key told, but a partition is still a time-out, never an answer from the watch', () => throughProxy(async (proxy, slowKv) => {
  const store = natsFleet(kv);
  const slowStore = natsFleet(slowKv);
  const s = { maxTokens: 100, refillTimeMs: HOUR, slidingWindow: false };
  const key = fresh('watched');
  await store.take(key, 1, s);
  // The fixture makes slowStore lose its first race: another process
  // writes between its read and its write.
  const update = slowKv.update.bind(slowKv);
  let raced = 0;
  slowKv.update = async (...args) => {
    if (raced++ === 0) await store.take(key, 1, s);
    return update(...args);
  };
  const won = await slowStore.take(key, 1, s);
  assert.deepEqual([raced >= 2, won.taken, won.remaining], [true, 1, 97]);
  // Cut off, slowStore still watches the key; what it was told last must
  // not answer for the store, or a partition would read as a heal. Only
  // these calls, held for good, get a short time limit.
  slowStore.timeoutMs = 300;
  proxy.hold();
  for (const amount of [0, 1]) await assert.rejects(slowStore.take(key, amount, s), { timedOut: true }, `a take of ${amount}`);
  proxy.heal();
  const entry = await kv.get(internals.natsKey('rlf:', key));
  assert.equal(JSON.parse(new TextDecoder().decode(entry.value)).t, 97);
}));

test('a NATS give-back rides on the next write of its key: one write for both, never two returns of one give-back', async () => {
  const s = { maxTokens: 100, refillTimeMs: HOUR, slidingWindow: false };
  const revision = async (key) => (await kv.get(internals.natsKey('rlf:', key))).revision;
  const tokens = async (key) => JSON.parse(new TextDecoder().decode((await kv.get(internals.natsKey('rlf:', key))).value)).t;
  // Each case: a take of 10, then a give-back of 4 of its window and, a
  // tenth of the ride time later (or half past it: late), a take of 1; what
  // the two cost in writes, and what came back.
  const cases = [
    { name: 'rides on the take', writes: 1, back: 4, left: 93 },
    { name: 'alone, with no take to ride on', noTake: true, writes: 1, back: 4, left: 94 },
    // A probe stays a read: a heal is told by a read, which races no one.
    { name: 'alone, with a probe in the ride time', probe: true, writes: 1, back: 4, left: 94 },
    { name: 'for a window that ended', window: 'another', writes: 1, back: 0, left: 89 },
    // Still riding when the ride time is up: written once, by the take.
    { name: 'on a take whose write outlasts the ride time', slowWrite: true, writes: 1, back: 4, left: 93 },
    // Written alone, and a take reads what it wrote before its answer is
    // back: returned once.
    { name: 'alone, with a take before its answer', slowAnswer: true, late: true, writes: 2, back: 4, left: 93 },
    // The take's write lands, but its answer is lost: the give-back may
    // have landed with it, so it is not written again.
    { name: 'on a write that failed after landing', lost: true, writes: 1, back: 0, left: 93 },
  ];
  for (const c of cases) {
    const own = await new Kvm(nc).open('fleet-faults');
    const store = natsFleet(own);
    const key = fresh('ride');
    const first = await store.take(key, 10, s);
    const before = await revision(key);
    // A ride time of 200 ms (four attempts' time), whatever this machine's
    // round trip: the take below starts well within it.
    store._attemptMs = 50;
    const rideMs = store._rideMs();
    assert.equal(rideMs, 200);
    const update = own.update.bind(own);
    own.update = async (...args) => {
      if (c.slowWrite) await sleep(2 * rideMs);
      const rev = await update(...args);
      if (c.slowAnswer) await sleep(2 * rideMs);
      if (c.lost) throw new Error('connection lost');
      return rev;
    };
    const queued = Date.now();
    const back = store.giveBack(key, 4, s, c.window || first.window);
    await sleep(c.late ? 1.5 * rideMs : rideMs / 10);
    const take = c.noTake ? null : store.take(key, c.probe ? 0 : 1, s).catch((err) => err);
    if (c.probe) {
      await take;
      assert.equal(await revision(key), before, `${c.name}: the probe wrote`);
    }
    assert.equal(await back, c.back, c.name);
    await take;
    // Past the ride time, nothing is left to write.
    await sleep(Math.max(rideMs / 2, queued + 1.5 * rideMs - Date.now()));
    assert.deepEqual([await revision(key) - before, await tokens(key)], [c.writes, c.left], c.name);
  }
});

test('NATS watches are bounded: at most MAX_WATCHED_KEYS keys at once, and none, nor its consumer on the server, after close()', async () => {
  const consumers = async () => JSON.parse(new TextDecoder().decode(
    (await nc.request('$JS.API.STREAM.INFO.KV_fleet-faults', '', { timeout: 10000 })).data)).state.consumer_count;
  const before = await consumers();
  const own = await new Kvm(nc).open('fleet-faults');
  const store = natsFleet(own);
  const other = natsFleet(kv);
  const s = { maxTokens: 100, refillTimeMs: HOUR, slidingWindow: false };
  // Every key's first write loses a race: another store writes it first.
  const raced = new Set();
  for (const name of ['update', 'create']) {
    const write = own[name].bind(own);
    own[name] = async (storeKey, ...rest) => {
      if (!raced.has(storeKey)) {
        raced.add(storeKey);
        await other.take(Buffer.from(storeKey.split('.').pop(), 'base64url').toString(), 1, s);
      }
      return write(storeKey, ...rest);
    };
  }
  const keys = Array.from({ length: internals.MAX_WATCHED_KEYS + 8 }, () => fresh('many'));
  const answers = await Promise.all(keys.map((key) => store.take(key, 1, s)));
  assert.ok(answers.every((a) => a.taken === 1 && a.remaining === 98));
  assert.equal(internals.watchedKeys(store), internals.MAX_WATCHED_KEYS);
  const warden = new RateWarden({ fleet: store });
  warden.createLimiter('api', 100, HOUR, false, 0, 0, keys[0]);
  assert.equal(await warden.acquire('api'), true);
  await warden.close();
  assert.equal(internals.watchedKeys(store), 0);
  assert.ok(await consumers() <= before, 'no consumer of a watch outlives close()');
});

test('fleet keys never meet: a prefix ending where another key begins keeps its own bucket', async () => {
  const pairs = [['a', 'k:b'], ['ak:', 'b'], ['', 'ak:b'], ['ak:b', ''], ['a#1', 'b'], ['a', '#1b'], ['x', 'y#1'], ['x', 'y']];
  for (const [name, encode] of [['redis', internals.redisKey], ['nats', internals.natsKey]]) {
    const encoded = pairs.map(([p, k]) => encode(p, k));
    assert.equal(new Set(encoded).size, pairs.length, `${name}: ${encoded}`);
  }
  // On the server: the two pairs of the report draw on two buckets.
  const a = redisFleet(io, { prefix: 'a' });
  const b = redisFleet(io, { prefix: 'ak:' });
  const s = { maxTokens: 4, refillTimeMs: HOUR, slidingWindow: false };
  const tag = fresh('meet');
  assert.equal((await a.take(`k:b${tag}`, 1, s)).remaining, 3);
  assert.equal((await b.take(`b${tag}`, 1, s)).remaining, 3);
});

test('misconfiguration is said at once: unknown options, an unconnected client, a wrong password, no JetStream', async () => {
  assert.throws(() => redisFleet(io, { ttl: 1 }), { name: 'TypeError', message: /unknown option "ttl"/ });
  assert.throws(() => natsFleet(kv, { timeout: 5 }), { name: 'TypeError', message: /unknown option "timeout"/ });
  const unconnected = createClient({ url: `redis://127.0.0.1:${redis.port}` });
  assert.throws(() => redisFleet(unconnected), { name: 'TypeError', message: /await client\.connect\(\) first/ });

  const locked = await startRedis(undefined, { args: ['--requirepass', 'right'] });
  const bare = await startNats(undefined, { jetstream: false });
  const wrong = new Redis(locked.port, '127.0.0.1', { password: 'wrong', maxRetriesPerRequest: 1 });
  wrong.on('error', () => {});
  const bareNc = await natsConnect({ servers: `127.0.0.1:${bare.port}` });
  try {
    for (const [name, store] of [['wrong password', redisFleet(wrong, { timeoutMs: 2000 })],
      ['no JetStream', natsFleet(bareNc, { timeoutMs: 2000 })]]) {
      const seen = await collectWarnings(async () => {
        const warden = new RateWarden({ fleet: store });
        warden.createLimiter('api', 100, HOUR, false, 0, 0, 'misconfigured');
        assert.equal(await warden.acquire('api'), true, name); // 'local' decides
        assert.ok(warden.getStoreStats().storeErrors >= 1, name);
        await warden.close();
      });
      assert.equal(seen.length >= 1 && seen[0].code, 'RATEWARDEN_STORE_UNAVAILABLE', name);
      assert.match(seen[0].message, name === 'no JetStream' ? /NATS fleet store/ : /Redis fleet store/, name);
    }
  } finally {
    wrong.disconnect();
    await bareNc.close();
    await Promise.all([locked.cleanup(), bare.cleanup()]);
  }
});

test('a late take that still believes in a window the store has ended does not clamp the new one', async () => {
  for (const [name, store, lose] of [
    ['redis', redisFleet(io), (key) => io.del(internals.redisKey('rlf:', key))],
    ['nats', natsFleet(kv), (key) => kv.purge(internals.natsKey('rlf:', key))],
  ]) {
    const s = { maxTokens: 10, refillTimeMs: 300, slidingWindow: false };
    const key = fresh('late-belief');
    const first = await store.take(key, 10, s); // 3 of 10: a quarter, rounded up
    const claim = { epoch: first.epoch, ceiling: first.remaining, window: first.window, until: String(first.expiresAt) };
    // Lost within its window: restored to what was left, in the same window.
    await lose(key);
    const restored = await store.take(key, 1, s, claim);
    assert.deepEqual([restored.reset, restored.remaining, restored.window], [1, first.remaining - 1, first.window], name);
    // The same belief once the window is over: a new window, full.
    await sleep(Math.max(0, first.expiresAt - Date.now()) + 50);
    await lose(key);
    const later = await store.take(key, 1, s, { ...claim, epoch: restored.epoch, ceiling: 0 });
    assert.deepEqual([later.reset, later.remaining], [0, 9], name);
  }
});

test('a debit rides on one take at a time: sent again only after that take failed for certain, dropped once it landed', () => {
  const { LocalCharges } = require('../../lib/fleet-lease').internals;
  const c = new LocalCharges();
  const period = 1600;
  c.add(0, 2, period);
  c.add(50, 3, period); // within a sixteenth of the period: one entry, stamped 50
  const first = c.due(100, period);
  assert.deepEqual(first.debit, [[50, 5]]);
  c.add(120, 1, period); // after the send: an entry of its own
  const second = c.due(130, period);
  assert.deepEqual(second.debit, [[10, 1]]); // the first take may still land: not sent twice
  c.settle(second.carrier, false); // failed for certain: sent again
  c.settle(first.carrier, true); // landed: charged
  assert.deepEqual(c.due(140, period).debit, [[20, 1]]);
  c.add(2000, 4, period);
  // What is older than the period belongs to windows that are over.
  const later = c.due(3000, period);
  assert.deepEqual(later.debit, [[1000, 4]]);
  c.settle(later.carrier, true);
  assert.equal(c.due(3001, period).debit.length, 0);
});
