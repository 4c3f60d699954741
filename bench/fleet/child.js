'use strict';
// One process of a benchmark fleet: offers a steady load to one fleet bucket
// from a given moment on, and reports what it admitted, by store window or
// by millisecond, and what it refused at each millisecond.
//   node child.js '{"kind":"redis","port":1234,...}'
const path = require('node:path');
const root = path.join(__dirname, '..', '..');
const { RateWarden } = require(root);
const { redisFleet, natsFleet } = require(path.join(root, 'lib', 'fleet'));
const { controllerOf } = require(path.join(root, 'lib', 'fleet-lease'));

const p = JSON.parse(process.argv[2]);

async function open() {
  if (p.kind === 'redis') {
    const Redis = require('ioredis');
    const client = new Redis(p.port, '127.0.0.1');
    await client.ping();
    return { fleet: redisFleet(client), close: () => client.disconnect() };
  }
  const { connect } = require('@nats-io/transport-node');
  const { Kvm } = require('@nats-io/kv');
  const nc = await connect({ servers: `127.0.0.1:${p.port}`, ignoreClusterUpdates: true });
  const kv = await new Kvm(nc).open(p.bucket);
  return { fleet: natsFleet(kv, { timeoutMs: 2000 }), close: () => nc.close() };
}

(async () => {
  const { fleet, close } = await open();
  const warden = new RateWarden({ fleet });
  warden.createLimiter('api', p.maxTokens, p.refillMs, p.sliding, 0, 0, p.key);
  const windows = {};
  const stamps = [];
  const offeredAt = {};
  const refusedAt = {};
  let offered = 0;
  await new Promise((r) => setTimeout(r, Math.max(0, p.startAt - Date.now())));
  const start = Date.now();
  const end = start + p.durationMs;
  await new Promise((resolve) => {
    const tick = setInterval(() => {
      const now = Date.now();
      if (now >= end) {
        clearInterval(tick);
        resolve();
        return;
      }
      // Catch up with the timer's lag so the offered rate holds.
      const due = Math.min(Math.floor((p.offeredPerSec * (now - start)) / 1000) - offered, 500);
      for (let i = 0; i < due; i++) {
        offered++;
        const ms = Date.now();
        offeredAt[ms] = (offeredAt[ms] || 0) + 1;
        if (!warden.tryRequest('api')) {
          refusedAt[ms] = (refusedAt[ms] || 0) + 1;
          continue;
        }
        if (p.sliding) {
          stamps.push(ms);
        } else {
          const w = controllerOf(warden).buckets.get(p.key).window;
          windows[w] = (windows[w] || 0) + 1;
        }
      }
    }, 1);
  });
  const stats = warden.getStats();
  const store = warden.getStoreStats();
  await warden.close();
  await close();
  process.send({ windows, stamps, offered, offeredAt, refusedAt, stats, store, seconds: (Date.now() - start) / 1000 });
})().catch((err) => {
  process.send({ error: String(err && err.stack) });
  process.exit(1);
});
