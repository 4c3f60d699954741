'use strict';
// Four processes on one fleet bucket, each offering far more than the whole
// budget: whole windows must never admit more than the budget and admit at
// least half of it; continuous refill must never admit more in an interval
// than the ceiling plus what the interval earns (plus the leases on hand). On Redis and on NATS; and
// one process killed mid-window, holding a lease.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { fork } = require('node:child_process');
const { connect: natsConnect } = require('@nats-io/transport-node');
const { Kvm } = require('@nats-io/kv');
const { startRedis, startNats } = require('../support/servers');

const CHILD = path.join(__dirname, 'fixtures', 'fleet_child.js');
const MAX = 300;
const REFILL_MS = 500;
const DURATION_MS = 3000;
const PER_MS = 3; // each process offers ~3000/s; the fleet's budget is 600/s

let redis;
let nats;
test.before(async () => {
  [redis, nats] = await Promise.all([startRedis(), startNats()]);
  const nc = await natsConnect({ servers: `127.0.0.1:${nats.port}` });
  await new Kvm(nc).create('fleet-test', { history: 1 });
  await nc.close();
});
test.after(async () => { await Promise.all([redis.cleanup(), nats.cleanup()]); });

let unique = 0;

// Starts `count` processes on one bucket; resolves to their reports (null
// for one killed) once all have ended.
// With `kill`, process `kill.index` stops dead holding a lease after
// `kill.afterMs` and is killed with SIGKILL; its report is what it had
// admitted by then, with `killed: true`.
async function runFleet(kind, sliding, { count = 4, kill } = {}) {
  const port = kind === 'redis' ? redis.port : nats.port;
  const key = `fleet-${kind}-${sliding}-${++unique}`;
  const children = Array.from({ length: count }, (_, i) => fork(CHILD,
    [kind, String(port), key, String(MAX), String(REFILL_MS), String(sliding), String(DURATION_MS), String(PER_MS),
      ...(kill && kill.index === i ? [String(kill.afterMs)] : [])],
    { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] }));
  const reports = children.map((child) => new Promise((resolve, reject) => {
    let last = null;
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('a fleet process hung')); }, DURATION_MS + 20000);
    child.on('message', (m) => {
      if (m.error) reject(new Error(m.error));
      else if (m.holding) {
        last = { ...m, killed: true };
        process.kill(child.pid, 'SIGKILL');
      } else if (!m.ready) resolve(m);
    });
    child.on('exit', () => { clearTimeout(timer); resolve(last); });
  }));
  return Promise.all(reports);
}

function windowTotals(reports) {
  const totals = new Map();
  for (const r of reports) {
    if (!r) continue;
    for (const [w, n] of Object.entries(r.windows)) totals.set(w, (totals.get(w) || 0) + n);
  }
  return [...totals.entries()].sort((a, b) => Number(a[0]) - Number(b[0])).map(([, n]) => n);
}

// The most admitted in any interval of `span` ms, from all processes' stamps.
function busiest(stamps, span) {
  let most = 0;
  for (let lo = 0, hi = 0; hi < stamps.length; hi++) {
    while (stamps[hi] - stamps[lo] > span) lo++;
    most = Math.max(most, hi - lo + 1);
  }
  return most;
}

for (const kind of ['redis', 'nats']) {
  test(`${kind}: whole windows never admit more than the budget, and at least half of it`, async () => {
    const reports = await runFleet(kind, false);
    const totals = windowTotals(reports);
    assert.ok(totals.length >= 4, `windows: ${totals}`);
    for (const n of totals) assert.ok(n <= MAX, `a window admitted ${n} of ${MAX}: ${totals}`);
    // The last window is cut short by the end of the run.
    for (const n of totals.slice(0, -1)) assert.ok(n >= MAX / 2, `a window admitted only ${n}: ${totals}`);
    for (const r of reports) assert.equal(r.stats.storeErrors, 0);
  });

  test(`${kind}: continuous refill admits no more in any interval than the ceiling, what it earns and the leases on hand`, async () => {
    const reports = await runFleet(kind, true);
    const stamps = reports.flatMap((r) => r.stamps).sort((a, b) => a - b);
    const rate = MAX / REFILL_MS;
    // NATS buckets run on each process's estimate of the server's clock,
    // which may differ between processes by about a round trip.
    const clockMs = kind === 'nats' ? 10 : 0;
    // Tokens held as leases when an interval starts may be spent in it: at
    // most one lease (a thirty-second of the ceiling) per process.
    const held = 4 * Math.floor(MAX / 32);
    for (const span of [50, 250, 500, 1000]) {
      // Stamps are whole milliseconds: an interval of `span` covers span + 1 of them.
      const bound = MAX + rate * (span + 1 + clockMs) + held;
      const most = busiest(stamps, span);
      assert.ok(most <= bound, `${most} admitted within ${span} ms, bound ${bound}`);
    }
    const earned = MAX + rate * (stamps[stamps.length - 1] - stamps[0]);
    assert.ok(stamps.length >= earned / 2, `admitted ${stamps.length} of ${earned}`);
  });
}

for (const kind of ['redis', 'nats']) {
  test(`${kind}: a process killed mid-window costs at most its lease and one refill in flight; the others go on within the budget`, async () => {
    const reports = await runFleet(kind, false, { kill: { index: 3, afterMs: 1400 } });
    const victim = reports[3];
    assert.equal(victim.killed, true);
    assert.ok(victim.lease > 0);
    const totals = windowTotals(reports);
    for (const n of totals) assert.ok(n <= MAX, `a window admitted ${n}: ${totals}`);
    // Offered forty times the budget, a window gives out its whole budget;
    // the one the victim died in loses at most two of its leases.
    const lease = Math.floor(MAX / 32);
    const died = victim.window;
    const survivors = reports.slice(0, 3).reduce((a, r) => a + (r.windows[died] || 0), 0);
    const inThatWindow = survivors + (victim.windows[died] || 0);
    assert.ok(inThatWindow >= MAX - 2 * lease, `the window of the kill admitted ${inThatWindow} of ${MAX}: lost more than ${2 * lease}`);
    // Windows that start after the kill are shared by three and still filled.
    const after = totals.slice(-3, -1);
    for (const n of after) assert.ok(n >= MAX / 2, `a window after the kill admitted only ${n}: ${totals}`);
  });
}
