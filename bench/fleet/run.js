'use strict';
// The fleet rows of `npm run bench`: several processes on one fleet bucket,
// through a delaying proxy, with an offered load well above the budget.
// Accuracy per whole window and per continuous interval, refusals at a
// window's start, lease sizes, store operations per decision, and the cost of
// tryRequest on a fleet key against a local key; then the fleet under faults
// (bench/fleet/faults.js).
//   node bench/fleet/run.js [--quick] [--only=redis|nats]
const { fork, spawn } = require('node:child_process');
const path = require('node:path');
const servers = require('../../test/support/servers');

const BUDGET = 10000;
const WINDOW_MS = 1000;

function startProxy(targetPort, oneWayMs) {
  const child = spawn(process.execPath, [path.join(__dirname, 'delay-proxy.js'), String(targetPort), String(oneWayMs)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.stdout.once('data', (d) => resolve({
      port: Number(String(d).trim()),
      close: () => new Promise((r) => { child.once('exit', r); process.kill(child.pid, 'SIGTERM'); }),
    }));
  });
}

// The median round trip of a small command through `port`.
async function roundTrip(kind, port) {
  const times = [];
  if (kind === 'redis') {
    const Redis = require('ioredis');
    const c = new Redis(port, '127.0.0.1');
    for (let i = 0; i < 300; i++) {
      const t = performance.now();
      await c.ping();
      times.push(performance.now() - t);
    }
    c.disconnect();
  } else {
    const { connect } = require('@nats-io/transport-node');
    const nc = await connect({ servers: `127.0.0.1:${port}`, ignoreClusterUpdates: true });
    for (let i = 0; i < 300; i++) {
      const t = performance.now();
      await nc.flush();
      times.push(performance.now() - t);
    }
    await nc.close();
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

let unique = 0;

async function runFleet({ kind, port, bucket, processes, sliding, windows, loadFactor }) {
  const key = `bench-${kind}-${process.pid}-${++unique}`;
  const durationMs = windows * WINDOW_MS + 200;
  const startAt = Date.now() + 1500; // every process connected first
  const offeredPerSec = Math.ceil((loadFactor * BUDGET * 1000) / WINDOW_MS / processes);
  const children = Array.from({ length: processes }, () => fork(path.join(__dirname, 'child.js'), [JSON.stringify({
    kind, port, bucket, key, maxTokens: BUDGET, refillMs: WINDOW_MS, sliding, durationMs, offeredPerSec, startAt,
  })], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] }));
  const reports = await Promise.all(children.map((c) => new Promise((resolve, reject) => {
    c.once('message', (m) => (m.error ? reject(new Error(m.error)) : resolve(m)));
    c.once('exit', (code) => { if (code) reject(new Error(`a fleet process exited with ${code}`)); });
  })));
  return summarize(reports, { sliding, processes, windows });
}

function summarize(reports, { sliding, processes }) {
  const offered = reports.reduce((a, r) => a + r.offered, 0);
  const decisions = reports.reduce((a, r) => a + r.stats.totalRequests, 0);
  const admitted = reports.reduce((a, r) => a + r.stats.allowedRequests, 0);
  const refills = reports.reduce((a, r) => a + r.store.leaseRefills, 0);
  const givenBack = reports.reduce((a, r) => a + r.store.tokensGivenBack, 0);
  const seconds = Math.max(...reports.map((r) => r.seconds));
  const out = {
    processes, offeredPerSec: offered / seconds, budgetPerSec: (BUDGET * 1000) / WINDOW_MS,
    storeErrors: reports.reduce((a, r) => a + r.store.storeErrors, 0),
    meanLease: (admitted + givenBack) / Math.max(1, refills),
    storeOpsPerDecision: refills / Math.max(1, decisions),
    storeOpsPerAdmitted: refills / Math.max(1, admitted),
  };
  const merge = (field) => {
    const m = new Map();
    for (const r of reports) for (const [k, v] of Object.entries(r[field])) m.set(Number(k), (m.get(Number(k)) || 0) + v);
    return m;
  };
  const offeredAt = merge('offeredAt');
  const refusedAt = merge('refusedAt');
  if (!sliding) {
    const totals = new Map();
    for (const r of reports) for (const [w, n] of Object.entries(r.windows)) totals.set(w, (totals.get(w) || 0) + n);
    const starts = [...totals.keys()].map(Number).sort((a, b) => a - b);
    const counts = starts.map((s) => totals.get(String(s)) ?? totals.get(s.toString()));
    const full = counts.slice(0, -1); // the last window is cut by the end of the run
    out.windows = full.length;
    out.overBudget = counts.filter((n) => n > BUDGET).length;
    out.meanAdmittedShare = full.reduce((a, b) => a + b, 0) / Math.max(1, full.length) / BUDGET;
    out.minAdmittedShare = Math.min(...full) / BUDGET;
    // Refused in the first 10 ms of each window (the fleet then has tokens:
    // every refusal is a process waiting for its first lease of the window).
    let off = 0;
    let ref = 0;
    for (const s of starts.slice(1, -1)) {
      for (let ms = Math.floor(s); ms < s + 10; ms++) {
        off += offeredAt.get(ms) || 0;
        ref += refusedAt.get(ms) || 0;
      }
    }
    out.windowStartRefusal = ref / Math.max(1, off);
    // Over the whole window, refusals while the fleet still had tokens are
    // bounded by those of its start; report the share of all requests too.
    out.windowStartRefusalOfAll = ref / Math.max(1, offered);
  } else {
    const stamps = reports.flatMap((r) => r.stamps).sort((a, b) => a - b);
    const rate = BUDGET / WINDOW_MS;
    let most = 0;
    for (let lo = 0, hi = 0; hi < stamps.length; hi++) {
      while (stamps[hi] - stamps[lo] >= 1000) lo++;
      most = Math.max(most, hi - lo + 1);
    }
    out.busiestSecond = most;
    out.bound = BUDGET + rate * 1000;
    // Admitted per second after the first, against what the fleet earns.
    const t0 = stamps[0];
    const later = stamps.filter((t) => t >= t0 + 1000);
    const span = (stamps[stamps.length - 1] - (t0 + 1000)) / 1000;
    out.admittedShareOfRate = later.length / span / (rate * 1000);
  }
  return out;
}

// tryRequest on a fleet key whose lease is always on hand, against a local
// key, in one process; batches alternate, and the event loop runs between
// them so that refills can land.
async function steadyState(port) {
  const Redis = require('ioredis');
  const { RateWarden } = require('../..');
  const { redisFleet } = require('../../lib/fleet');
  const client = new Redis(port, '127.0.0.1');
  const w = new RateWarden({ fleet: redisFleet(client) });
  w.createLimiter('fleet', 1e12, 3600000, false, 0, 0, `steady-${process.pid}`);
  w.createLimiter('local', 1e12, 3600000);
  await w.acquire('fleet');
  const BATCH = 20000;
  const time = (key) => {
    const t = process.hrtime.bigint();
    let n = 0;
    for (let i = 0; i < BATCH; i++) if (w.tryRequest(key)) n++;
    const ns = Number(process.hrtime.bigint() - t) / BATCH;
    return { ns, all: n === BATCH };
  };
  const fleetNs = [];
  const localNs = [];
  let misses = 0;
  for (let round = 0; round < 400; round++) {
    const f = time('fleet');
    const l = time('local');
    if (round >= 50) {
      if (f.all) fleetNs.push(f.ns); else misses++;
      localNs.push(l.ns);
    }
    await new Promise((r) => setImmediate(r));
  }
  const med = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
  const stats = w.getStoreStats();
  const decisions = w.getStats().totalRequests;
  await w.close();
  client.disconnect();
  return {
    fleetNs: med(fleetNs), localNs: med(localNs), ratio: med(fleetNs) / med(localNs), batchesShort: misses,
    hotKeyStoreOpsPerDecision: stats.leaseRefills / decisions,
  };
}

// `kind` ('redis' or 'nats'): only that store's accuracy rows, with no
// steady-state, HTTP or fault rows.
async function run({ quick = false, log = () => {}, kind: onlyKind } = {}) {
  const windows = quick ? 5 : 20;
  const out = { budget: BUDGET, windowMs: WINDOW_MS, windows, rows: [], continuous: [] };
  const redis = await servers.startRedis();
  const nats = await servers.startNats();
  try {
    const { connect } = require('@nats-io/transport-node');
    const { Kvm } = require('@nats-io/kv');
    const nc = await connect({ servers: `127.0.0.1:${nats.port}` });
    await new Kvm(nc).create('fleet-bench', { history: 1, replicas: 1 });
    await nc.close();
    if (!onlyKind) {
      log('fleet: steady-state tryRequest, fleet key against local key');
      out.steady = await steadyState(redis.port);
    }
    for (const oneWayMs of [0, 0.75]) {
      const proxies = { redis: await startProxy(redis.port, oneWayMs), nats: await startProxy(nats.port, oneWayMs) };
      try {
        for (const kind of onlyKind ? [onlyKind] : ['redis', 'nats']) {
          const port = proxies[kind].port;
          const rtt = await roundTrip(kind, port);
          for (const processes of [4, 8]) {
            log(`fleet: ${kind}, ${processes} processes, whole windows, round trip ${rtt.toFixed(2)} ms`);
            const r = await runFleet({ kind, port, bucket: 'fleet-bench', processes, sliding: false, windows, loadFactor: 3.2 });
            out.rows.push({ kind, rttMs: rtt, ...r });
          }
          log(`fleet: ${kind}, 4 processes, continuous, round trip ${rtt.toFixed(2)} ms`);
          const c = await runFleet({ kind, port, bucket: 'fleet-bench', processes: 4, sliding: true, windows, loadFactor: 3.2 });
          out.continuous.push({ kind, rttMs: rtt, ...c });
        }
      } finally {
        await proxies.redis.close();
        await proxies.nats.close();
      }
    }
  } finally {
    await redis.cleanup();
    await nats.cleanup();
  }
  if (onlyKind) return out;
  out.http = await require('./http').runHttp({ quick, log });
  out.faults = await require('./faults').run({ quick, log });
  return out;
}

const pct = (x) => (Number.isFinite(x) ? `${(100 * x).toFixed(1)} %` : '–');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '–');
const int = (x) => (Number.isFinite(x) ? Math.round(x).toLocaleString('en-US') : '–');

function markdown(f) {
  const table = (head, rows) => [`| ${head.join(' | ')} |`, `|${head.map((_, i) => (i ? '---:' : '---')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`)].join('\n');
  const parts = [
    `Budget ${int(f.budget)} per ${f.windowMs} ms for the whole fleet; each process offers its share of 3.2 × the budget; ${f.windows} windows a run; store through a delaying proxy on 127.0.0.1 (round trip measured, median of 300).`,
    '',
    table(['whole windows', 'round trip', 'processes', 'offered / s', 'windows', 'over budget', 'admitted, mean', 'admitted, worst', 'refused in a window\'s first 10 ms', '… of all requests', 'mean lease', 'store ops per decision'],
      f.rows.map((r) => [r.kind, `${f2(r.rttMs)} ms`, r.processes, int(r.offeredPerSec), r.windows, r.overBudget,
        pct(r.meanAdmittedShare), pct(r.minAdmittedShare), pct(r.windowStartRefusal), pct(r.windowStartRefusalOfAll), f2(r.meanLease), `1 / ${int(1 / r.storeOpsPerDecision)}`])),
    '',
    table(['continuous', 'round trip', 'processes', 'busiest 1 s', 'bound (maxTokens + rate × 1 s)', 'admitted ÷ rate'],
      f.continuous.map((r) => [r.kind, `${f2(r.rttMs)} ms`, r.processes, int(r.busiestSecond), int(r.bound), pct(r.admittedShareOfRate)])),
  ];
  if (f.steady) {
    parts.push('', table(['steady state, one process', 'ns per tryRequest'], [
      ['fleet key, lease on hand', f2(f.steady.fleetNs)],
      ['local key', f2(f.steady.localNs)],
      ['fleet ÷ local', f2(f.steady.ratio)],
      ['store ops per decision, hot key', `1 / ${int(1 / f.steady.hotKeyStoreOpsPerDecision)}`],
    ]));
  }
  if (f.http) parts.push('', require('./http').markdown(f.http));
  if (f.faults) parts.push('', require('./faults').markdown(f.faults));
  return parts.join('\n');
}

module.exports = { run, markdown, startProxy, roundTrip };

if (require.main === module) {
  const only = (process.argv.find((a) => a.startsWith('--only=')) || '').slice(7) || undefined;
  run({ quick: process.argv.includes('--quick'), kind: only, log: (m) => process.stderr.write(`[fleet] ${m}\n`) })
    .then((f) => { process.stdout.write(`${JSON.stringify(f)}\n\n${markdown(f)}\n`); })
    .catch((err) => { process.stderr.write(`${err.stack}\n`); process.exit(1); });
}
