'use strict';
// Fleet budgets on replicated stores while they change under load: a
// Sentinel failover, a Cluster slot migration, a NATS cluster losing a
// server. Several instances stand in for a fleet; each window's admissions
// are counted by the store window their lease came from.
const test = require('node:test');
const assert = require('node:assert/strict');
const Redis = require('ioredis');
const { connect } = require('@nats-io/transport-node');
const { Kvm } = require('@nats-io/kv');
const { RateWarden } = require('../..');
const { redisFleet, natsFleet } = require('../../lib/fleet');
const { controllerOf } = require('../../lib/fleet-lease');
const { redisCli, waitFor } = require('../support/servers');
const { startSentinels, startRedisCluster, startNatsCluster } = require('../support/clusters');

const BUDGET = 300;
const WINDOW_MS = 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Offers each instance 2 requests a millisecond on `key` until `ms` have
// passed, while `during` runs; the admitted count of each store window.
async function underLoad(wardens, bucket, ms, during) {
  const windows = new Map();
  const admittedAt = [];
  let decisions = 0;
  const end = Date.now() + ms;
  const tick = setInterval(() => {
    for (const w of wardens) {
      for (let i = 0; i < 2; i++) {
        decisions++;
        if (!w.tryRequest('api')) continue;
        admittedAt.push(Date.now());
        const win = controllerOf(w).buckets.get(bucket)?.window ?? 'local';
        windows.set(win, (windows.get(win) || 0) + 1);
      }
    }
  }, 1);
  try {
    await during();
    await sleep(Math.max(0, end - Date.now()));
  } finally {
    clearInterval(tick);
  }
  return { windows, admittedAt, decisions };
}

// The longest stretch, in ms, with no admission between `from` and `to`.
function longestGap(stamps, from, to) {
  let gap = 0;
  let last = from;
  for (const t of stamps) {
    if (t < from || t > to) continue;
    gap = Math.max(gap, t - last);
    last = t;
  }
  return Math.max(gap, to - last);
}

const storeWindows = (windows) => [...windows.entries()].filter(([w]) => w !== 'local' && w !== '')
  .sort((a, b) => Number(a[0]) - Number(b[0])).map(([, n]) => n);

test('Redis Sentinel: decisions go on through SENTINEL FAILOVER, and the budget holds on the new master', async (t) => {
  const sc = await startSentinels();
  t.after(() => sc.stop());
  const clients = [0, 1, 2].map(() => new Redis({
    sentinels: sc.sentinels.map((s) => ({ host: '127.0.0.1', port: s.port })), name: sc.name,
    retryStrategy: () => 50, maxRetriesPerRequest: 1,
  }));
  t.after(() => clients.forEach((c) => c.disconnect()));
  const wardens = clients.map((c) => new RateWarden({ fleet: redisFleet(c, { timeoutMs: 300 }) }));
  for (const w of wardens) w.createLimiter('api', BUDGET, WINDOW_MS, false, 0, 0, 'sentinel-bucket');
  const oldMaster = sc.masterPort();
  let failoverAt = 0;
  let switchedAt = 0;
  const run = await underLoad(wardens, 'sentinel-bucket', 0, async () => {
    await sleep(1500);
    failoverAt = Date.now();
    redisCli(sc.sentinels[0].port, 'SENTINEL', 'FAILOVER', sc.name);
    await waitFor(async () => sc.masterPort() !== oldMaster, 'the Sentinels to name a new master', 20000);
    switchedAt = Date.now();
    await sleep(3500); // three more windows, on the new master
  });
  const totals = storeWindows(run.windows);
  const stats = wardens.map((w) => w.getStoreStats());
  const errors = stats.reduce((a, s) => a + s.storeErrors, 0);
  const local = stats.reduce((a, s) => a + s.localDecisions, 0);
  t.diagnostic(`failover: new master named after ${switchedAt - failoverAt} ms; `
    + `store errors ${errors}, local decisions ${local}; windows ${totals.join(' ')}`);
  await Promise.all(wardens.map((w) => w.close()));
  assert.ok(run.decisions > 0);
  // The last two windows are served by the new master alone.
  for (const n of totals.slice(-3, -1)) assert.ok(n <= BUDGET && n >= BUDGET / 2, `windows: ${totals}`);
});

test('Redis Cluster: buckets spread over the masters, and a slot migrated under load keeps the budget', async (t) => {
  const cl = await startRedisCluster();
  t.after(() => cl.stop());
  const cluster = new Redis.Cluster(cl.nodes.map((n) => ({ host: '127.0.0.1', port: n.port })), { redisOptions: { maxRetriesPerRequest: 2 } });
  t.after(() => cluster.disconnect());
  const spread = new RateWarden({ fleet: redisFleet(cluster) });
  for (let i = 0; i < 30; i++) spread.createLimiter(`k${i}`, 10, 60000, false, 0, 0, `spread-${i}`);
  const answers = await Promise.all(Array.from({ length: 30 }, (_, i) => spread.acquire(`k${i}`)));
  assert.deepEqual(new Set(answers), new Set([true]));
  for (const n of cl.nodes) assert.ok(Number(redisCli(n.port, 'DBSIZE')) > 0, `node ${n.port} holds no bucket`);
  await spread.close();

  const clients = [0, 1, 2].map(() => new Redis.Cluster(cl.nodes.map((n) => ({ host: '127.0.0.1', port: n.port }))));
  t.after(() => clients.forEach((c) => c.disconnect()));
  const wardens = clients.map((c) => new RateWarden({ fleet: redisFleet(c, { timeoutMs: 500 }) }));
  for (const w of wardens) w.createLimiter('api', BUDGET, WINDOW_MS, false, 0, 0, 'migrating');
  const owner = cl.ownerOf('rlf:migrating#9');
  const target = cl.nodes.find((n) => n !== owner.node);
  let movedAt = 0;
  const run = await underLoad(wardens, 'migrating', 5000, async () => {
    await sleep(1500);
    cl.migrateSlot(owner.slot, owner.node, target);
    movedAt = Date.now();
  });
  const totals = storeWindows(run.windows);
  const errors = wardens.reduce((a, w) => a + w.getStoreStats().storeErrors, 0);
  t.diagnostic(`slot ${owner.slot} moved ${owner.node.port} -> ${target.port}; store errors ${errors}; windows ${totals.join(' ')}`);
  await Promise.all(wardens.map((w) => w.close()));
  assert.equal(cl.ownerOf('rlf:migrating#9').node, target);
  assert.ok(movedAt > 0);
  for (const n of totals) assert.ok(n <= BUDGET, `a window admitted ${n}: ${totals}`);
  for (const n of totals.slice(-3, -1)) assert.ok(n >= BUDGET / 2, `windows: ${totals}`);
});

test('NATS cluster: a 3-replica bucket with one server stopped under load (over-admission reported, not asserted)', async (t) => {
  const nc = await startNatsCluster();
  t.after(() => nc.stop());
  const conns = await Promise.all([0, 1, 2].map((i) => connect({ servers: [nc.urls[i], ...nc.urls.filter((_, j) => j !== i)], maxReconnectAttempts: -1, reconnectTimeWait: 100 })));
  t.after(() => Promise.all(conns.map((c) => c.close())));
  // JetStream elects its meta leader shortly after the servers are up.
  let kv;
  await waitFor(async () => {
    try {
      kv = await new Kvm(conns[0]).create('fleet-r3', { history: 1, replicas: 3 });
      return true;
    } catch {
      return false;
    }
  }, 'a 3-replica bucket', 30000);
  assert.equal((await kv.status()).replicas, 3);
  const wardens = await Promise.all(conns.map(async (c) => new RateWarden({
    fleet: natsFleet(await new Kvm(c).open('fleet-r3'), { timeoutMs: 1000 }),
  })));
  for (const w of wardens) w.createLimiter('api', BUDGET, WINDOW_MS, false, 0, 0, 'replicated');
  let stoppedAt = 0;
  const run = await underLoad(wardens, 'replicated', 6000, async () => {
    await sleep(2000);
    stoppedAt = Date.now();
    await nc.servers[2].stop();
  });
  const totals = storeWindows(run.windows);
  const over = totals.filter((n) => n > BUDGET);
  const errors = wardens.reduce((a, w) => a + w.getStoreStats().storeErrors, 0);
  t.diagnostic(`server stopped at +2 s; windows ${totals.join(' ')}; over budget: ${over.length} window(s), `
    + `${over.reduce((a, n) => a + n - BUDGET, 0)} request(s) too many; store errors ${errors}; longest stretch without an admission `
    + `${longestGap(run.admittedAt, stoppedAt, stoppedAt + 3000)} ms`);
  await Promise.all(wardens.map((w) => w.close()));
  assert.ok(run.admittedAt.some((at) => at > stoppedAt + 1500), 'admissions went on after the server stopped');
});
