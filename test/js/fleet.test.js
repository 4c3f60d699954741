'use strict';
// Fleet mode of one RateWarden against a real redis-server: leases spent by
// the synchronous tryRequest, acquire, close, removeLimiter, the store error
// policy, counters and rate-limit info, and construction errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const Redis = require('ioredis');
const { startRedis } = require('../support/servers');
const { RateWarden } = require('../..');
const { redisFleet, internals } = require('../../lib/fleet');

const HOUR = 3600000;
let redis;
let io;
test.before(async () => {
  redis = await startRedis();
  io = new Redis(redis.port, '127.0.0.1');
});
test.after(async () => {
  io.disconnect();
  await redis.cleanup();
});

let unique = 0;
function fleetWarden(options, maxTokens = 100, refillTimeMs = HOUR, sliding = false, blockMs = 0) {
  const key = `bucket-${++unique}`;
  const warden = new RateWarden({ fleet: redisFleet(io, options) });
  warden.createLimiter('api', maxTokens, refillTimeMs, sliding, blockMs, 0, key);
  return { warden, key, storeKey: internals.redisKey('rlf:', key) };
}

// A server that accepts connections and never answers.
async function silentServer() {
  const sockets = new Set();
  const server = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const client = new Redis(server.address().port, '127.0.0.1', { enableReadyCheck: false, lazyConnect: true, maxRetriesPerRequest: 0 });
  client.on('error', () => {});
  client.connect().catch(() => {});
  return {
    client,
    close() {
      client.disconnect();
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

test('the first request refuses and starts a refill; after it, tryRequest spends the lease with no store call', async () => {
  const { warden, storeKey } = fleetWarden();
  assert.equal(warden.tryRequest('api'), false);
  assert.equal(await warden.acquire('api'), true);
  const refills = warden.getStoreStats().leaseRefills;
  const onHand = warden.getTokens('api');
  assert.ok(onHand >= 1 && onHand <= Math.ceil(100 / 32), `lease of ${onHand}`);
  // The store has given out the lease already: it counts before it is spent.
  assert.equal(Number(await io.hget(storeKey, 't')), 100 - 1 - onHand);
  // Spent synchronously, with no refill in between.
  for (let i = 0; i < onHand; i++) assert.equal(warden.tryRequest('api'), true);
  assert.equal(warden.getStoreStats().leaseRefills, refills);
  await warden.close();
});

test('one process never admits more than the fleet budget of a window', async () => {
  const { warden } = fleetWarden(undefined, 50);
  let admitted = 0;
  for (let round = 0; round < 200 && admitted < 60; round++) {
    if (await warden.acquire('api')) admitted++;
    for (let i = 0; i < 10; i++) if (warden.tryRequest('api')) admitted++;
  }
  assert.equal(admitted, 50);
  assert.equal(await warden.acquire('api'), false);
  await warden.close();
});

test('acquire settles at once from a lease on hand, and after one refill otherwise', async () => {
  const { warden } = fleetWarden();
  const order = [];
  const first = warden.acquire('api').then((v) => order.push(`first ${v}`));
  order.push('sync');
  await first;
  assert.deepEqual(order, ['sync', 'first true']);
  // With tokens on hand the promise is already settled by the next microtask.
  let settled = false;
  warden.acquire('api').then(() => { settled = true; });
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(settled, true);
  // Keys without a fleet bucket, blacklisted callers and unknown keys decide at once.
  warden.createLimiter('local', 1, HOUR);
  warden.addToBlacklist('bad');
  assert.deepEqual(await Promise.all([warden.acquire('local'), warden.acquire('local'), warden.acquire('api', 'bad'),
    warden.acquire('nope')]), [true, false, false, false]);
  await assert.rejects(warden.acquire(5), TypeError);
  await warden.close();
});

test('close gives unspent tokens back, leaves the client open, and later calls throw', async () => {
  const { warden, storeKey } = fleetWarden();
  assert.equal(await warden.acquire('api'), true);
  const onHand = warden.getTokens('api');
  assert.ok(onHand > 0);
  await warden.close();
  assert.equal(Number(await io.hget(storeKey, 't')), 99);
  assert.equal(await io.ping(), 'PONG');
  await warden.close(); // a second close does nothing
  for (const call of [() => warden.tryRequest('api'), () => warden.createLimiter('a', 1, 1), () => warden.getStats()]) {
    assert.throws(call, { name: 'Error', message: 'This RateWarden is closed' });
  }
  await assert.rejects(warden.acquire('api'), { message: 'This RateWarden is closed' });
});

test('removeLimiter and idle keys give their lease back', async () => {
  const { warden, storeKey } = fleetWarden();
  assert.equal(await warden.acquire('api'), true);
  warden.removeLimiter('api');
  // The give-back goes out on the event loop.
  for (let i = 0; i < 100 && Number(await io.hget(storeKey, 't')) !== 99; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(Number(await io.hget(storeKey, 't')), 99);
  assert.ok(warden.getStoreStats().tokensGivenBack > 0);
  await warden.close();
});

test('a whole-window lease ends with its window, and the next window is refilled from the store\'s answer', async () => {
  const { warden } = fleetWarden(undefined, 4, 300);
  let admitted = 0;
  while (await warden.acquire('api')) admitted++;
  assert.equal(admitted, 4);
  // No request while the window turns: the refill is timed from the store.
  const refills = warden.getStoreStats().leaseRefills;
  for (let i = 0; i < 100 && warden.getStoreStats().leaseRefills === refills; i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(warden.getStoreStats().leaseRefills > refills);
  assert.equal(warden.tryRequest('api'), true);
  await warden.close();
});

test('rate-limit info of a fleet key reports the store\'s last answer; blocks stay in the process', async () => {
  const { warden } = fleetWarden(undefined, 10, HOUR, false, 60000);
  assert.equal(await warden.acquire('api'), true);
  const info = warden.getRateLimitInfo('api');
  assert.equal(info.limit, 10);
  // What the store has left plus this process's lease: nothing spent yet.
  assert.equal(info.remaining, 9);
  while (await warden.acquire('api'));
  // The fleet found empty starts this process's block.
  const blocked = warden.getRateLimitInfo('api');
  assert.equal(blocked.blocked, true);
  assert.ok(blocked.retryAfter > 0);
  await warden.close();
});

test('a store that never answers: tryRequest answers from the lease, acquire settles by the policy after timeoutMs', async () => {
  for (const policy of ['local', 'refuse']) {
    const silent = await silentServer();
    try {
      const warden = new RateWarden({ fleet: redisFleet(silent.client, { timeoutMs: 100, onStoreError: policy }) });
      warden.createLimiter('api', 10, HOUR, false, 0, 0, 'silent');
      const order = [];
      const pending = warden.acquire('api').then((v) => order.push(`acquire ${v}`));
      order.push(`tryRequest ${warden.tryRequest('api')}`);
      await pending;
      assert.deepEqual(order, ['tryRequest false', `acquire ${policy === 'local'}`], policy);
      const stats = warden.getStoreStats();
      assert.equal(stats.storeErrors, 1, policy);
      if (policy === 'local') {
        // Decided by this process's own settings while the store is away.
        assert.ok(stats.localDecisions >= 1);
        assert.equal(warden.tryRequest('api'), true);
      } else {
        assert.equal(warden.tryRequest('api'), false);
      }
      await warden.close();
    } finally {
      silent.close();
    }
  }
});

test('fleet options are checked at construction', () => {
  const fleet = redisFleet(io);
  assert.throws(() => new RateWarden({ fleet, redis: {} }), { name: 'TypeError', message: /cannot be combined/ });
  assert.throws(() => new RateWarden({ fleet, nats: {} }), { name: 'TypeError', message: /cannot be combined/ });
  for (const bad of [{}, { wake() {} }, new Map()]) {
    assert.throws(() => new RateWarden({ fleet: bad }), { name: 'TypeError', message: /redisFleet\(\) or natsFleet\(\)/ });
  }
  // Like every option, one that is not an object is ignored: no fleet.
  for (const ignored of [undefined, null, 'redis', 1]) {
    const w = new RateWarden({ fleet: ignored });
    w.createLimiter('k', 1, HOUR, false, 0, 0, 'shared');
    assert.equal(w.tryRequest('k'), true);
    assert.equal(w.getStoreStats().leaseRefills, undefined);
  }
});

test('close racing refills in flight, and fleets in worker threads, end cleanly', async () => {
  const wardens = Array.from({ length: 5 }, () => fleetWarden());
  for (const { warden } of wardens) warden.tryRequest('api');
  await Promise.all(wardens.map(({ warden }) => warden.close()));
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const Redis = require(workerData.ioredis);
    const { RateWarden } = require(workerData.root);
    const { redisFleet } = require(workerData.fleet);
    (async () => {
      const io = new Redis(workerData.port, '127.0.0.1');
      const w = new RateWarden({ fleet: redisFleet(io) });
      w.createLimiter('api', 1000, 3600000, false, 0, 0, 'worker-bucket');
      let admitted = 0;
      for (let i = 0; i < 50; i++) if (await w.acquire('api')) admitted++;
      w.tryRequest('api');
      const closing = w.close();
      await closing;
      io.disconnect();
      parentPort.postMessage(admitted);
    })();`;
  const root = path.join(__dirname, '..', '..');
  const results = await Promise.all(Array.from({ length: 3 }, () => new Promise((resolve, reject) => {
    const worker = new Worker(script, {
      eval: true,
      workerData: { port: redis.port, root, fleet: path.join(root, 'lib', 'fleet'), ioredis: require.resolve('ioredis') },
    });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  assert.deepEqual(results, [50, 50, 50]);
});

test('a refill whose store retried counts its lease from the last attempt, so it does not arrive expired', async () => {
  // A store that answers 60 ms late, having retried: its 50 ms lease counts
  // from its last attempt, 60 ms after the call.
  const lease = require('../../lib/fleet-lease');
  const store = {
    [Symbol.for('ratewarden.fleet')]: true,
    onStoreError: 'local',
    timeoutMs: 1000,
    wake(warden) { lease.wake(this, warden); },
    take: () => new Promise((resolve) => setTimeout(() => resolve({
      taken: 5, remaining: 100, nextMs: 0, leaseMs: 50, window: '1', lateMs: 60,
    }), 60)),
    giveBack: async () => 0,
  };
  const warden = new RateWarden({ fleet: store });
  warden.createLimiter('api', 1000, 1000, true, 0, 0, 'retried');
  assert.equal(await warden.acquire('api'), true);
  assert.equal(warden.getTokens('api'), 4);
  await warden.close();
});
