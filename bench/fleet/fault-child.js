'use strict';
// One process of a fleet under faults: offers a steady load to one fleet
// bucket from a given moment on, and reports, with millisecond stamps of its
// own clock (Date.now(), which the other processes and the store share on
// this machine), what it admitted, whether the store or the policy decided
// it, what every take took from the store (answered in time or late), what
// went back, and when refills were answered in time.
//   node --no-warnings fault-child.js '{"kind":"redis","port":1234,...}'
// (the store warnings are expected here).
const path = require('node:path');

const p = JSON.parse(process.argv[2]);
const root = p.root || path.join(__dirname, '..', '..');
const { RateWarden } = require(root);
const { redisFleet, natsFleet } = require(path.join(root, 'lib', 'fleet'));
const { controllerOf } = require(path.join(root, 'lib', 'fleet-lease'));

async function open() {
  const options = { timeoutMs: p.timeoutMs, onStoreError: p.onStoreError };
  if (p.kind === 'redis') {
    const Redis = require('ioredis');
    const client = new Redis(p.port, '127.0.0.1');
    client.on('error', () => {});
    await client.ping();
    return { fleet: redisFleet(client, options), close: () => client.disconnect() };
  }
  const { connect } = require('@nats-io/transport-node');
  const { Kvm } = require('@nats-io/kv');
  const nc = await connect({ servers: `127.0.0.1:${p.port}`, ignoreClusterUpdates: true, maxReconnectAttempts: -1, reconnectTimeWait: 50 });
  const kv = await new Kvm(nc).open(p.bucket);
  if (p.trace) {
    for (const name of ['get', 'update', 'create', 'put']) {
      const raw = kv[name].bind(kv);
      kv[name] = (...args) => {
        const t = Date.now();
        const call = raw(...args);
        call.then(() => trace.push([t, Date.now(), name]), (e) => trace.push([t, Date.now(), `${name}!${String(e && e.message).slice(0, 40)}`]));
        return call;
      };
    }
  }
  return { fleet: natsFleet(kv, options), close: () => nc.close() };
}

// With p.trace: [sent, settled, what] of every store call, for the time
// to recover taken apart.
const trace = [];

const add = (m, k, n = 1) => { m[k] = (m[k] || 0) + n; };

(async () => {
  const { fleet, close } = await open();
  const taken = {}; // store window -> tokens the store handed out, late answers too
  const back = {}; // store window -> tokens given back
  const answeredAt = []; // times of refills answered in time
  const rawTake = fleet._take.bind(fleet);
  fleet._take = (...args) => {
    const call = rawTake(...args);
    call.then((a) => add(taken, a.window, a.taken), () => {});
    return call;
  };
  const rawBack = fleet._giveBack.bind(fleet);
  fleet._giveBack = (key, amount, settings, window) => {
    const call = rawBack(key, amount, settings, window);
    call.then((n) => add(back, window, Number(n) || 0), () => {});
    return call;
  };
  const take = fleet.take.bind(fleet);
  fleet.take = (key, amount, settings, charge) => {
    const call = take(key, amount, settings, charge);
    if (amount > 0) call.then(() => answeredAt.push(Date.now()), () => {});
    if (p.trace) {
      const t = Date.now();
      const what = `take ${amount}${charge && charge.patienceMs > 0 ? ` (patience ${Math.round(charge.patienceMs)} ms)` : ''}`;
      call.then(() => trace.push([t, Date.now(), what]), (e) => trace.push([t, Date.now(), `${what} ${e && e.timedOut ? 'timed out' : 'failed'}`]));
    }
    return call;
  };

  const warden = new RateWarden({ fleet });
  warden.createLimiter('api', p.maxTokens, p.refillMs, Boolean(p.sliding), 0, 0, p.key);
  if (p.trace) {
    const c = controllerOf(warden, fleet);
    const recover = c.recover.bind(c);
    c.recover = (w) => {
      if (c.down) trace.push([Date.now(), Date.now(), 'recover']);
      return recover(w);
    };
    const probe = c.probe.bind(c);
    c.probe = () => {
      trace.push([Date.now(), Date.now(), 'probe']);
      return probe();
    };
  }
  const admittedAt = {}; // ms -> admitted
  const localAt = {}; // ms -> admitted by policy
  const storeAdmitted = {}; // store window -> admitted from its leases
  let localAdmitted = 0;
  let offered = 0;
  let local = 0;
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
      const due = Math.min(Math.floor((p.offeredPerSec * (now - start)) / 1000) - offered, 500);
      for (let i = 0; i < due; i++) {
        offered++;
        const ok = warden.tryRequest('api');
        const counted = warden.getStoreStats().localDecisions;
        const byPolicy = counted !== local;
        local = counted;
        if (!ok) continue;
        const ms = Date.now();
        add(admittedAt, ms);
        if (byPolicy) {
          localAdmitted++;
          add(localAt, ms);
        }
        else add(storeAdmitted, controllerOf(warden).buckets.get(p.key).window);
      }
    }, 1);
  });
  const store = warden.getStoreStats();
  await warden.close();
  // Late answers and their give-backs may still be on their way.
  await new Promise((r) => setTimeout(r, p.settleMs || 500));
  await close();
  process.send({ admittedAt, localAt, storeAdmitted, localAdmitted, offered, taken, back, answeredAt, store, trace });
})().catch((err) => {
  process.send({ error: String(err && err.stack) });
  process.exit(1);
});
