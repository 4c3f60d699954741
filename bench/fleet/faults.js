'use strict';
// The fleet under faults: several processes on one fleet bucket (whole
// windows), offered well above the budget, while the store goes away: a
// partition of 5 s, a restart of a Redis without persistence mid-window,
// timeoutMs below the round trip, 1 % loss, and 20 short partitions for the
// time to recover. Faults are made by a proxy on 127.0.0.1
// (test/support/fault-proxy.js) between the processes and the store.
//   node bench/fleet/faults.js [--quick] [--root=DIR] [--only=TEXT] [--trace]
// (DIR: another checkout to measure; TEXT: rows whose "fault, store, policy" has it;
// --trace: the store calls around the slowest heals, on stderr)
// Per row: windows over budget and the largest excess, tokens stranded
// (handed out by the store, late answers included, and neither spent nor
// given back) in the worst window, and the time from a heal to the first
// refill answered in time, per heal the last process to get one.
const { fork } = require('node:child_process');
const path = require('node:path');
const servers = require('../../test/support/servers');
const { FaultProxy } = require('../../test/support/fault-proxy');

const BUDGET = 10000;
const WINDOW_MS = 1000;
const PROCESSES = 4;
const LOAD = 3.2;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let unique = 0;

// Runs the fleet for `durationMs` while `fault(t0, key)` plays; resolves to the
// children's reports and the heal times `fault` returned.
async function runFleet({ kind, port, bucket, durationMs, timeoutMs, onStoreError, root, trace, sliding }, fault) {
  const key = `faults-${kind}-${process.pid}-${++unique}`;
  const startAt = Date.now() + 1500;
  const offeredPerSec = Math.ceil((LOAD * BUDGET * 1000) / WINDOW_MS / PROCESSES);
  const children = Array.from({ length: PROCESSES }, () => fork(path.join(__dirname, 'fault-child.js'), [JSON.stringify({
    kind, port, bucket, key, maxTokens: BUDGET, refillMs: WINDOW_MS, durationMs, offeredPerSec, startAt, timeoutMs,
    onStoreError, root, trace, sliding,
  })], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'], execArgv: ['--no-warnings'] }));
  const reports = Promise.all(children.map((c) => new Promise((resolve, reject) => {
    c.once('message', (m) => (m.error ? reject(new Error(m.error)) : resolve(m)));
    c.once('exit', (code) => { if (code) reject(new Error(`a fleet process exited with ${code}`)); });
  })));
  await sleep(Math.max(0, startAt - Date.now()));
  const heals = fault ? await fault(startAt, key) : [];
  return { reports: await reports, heals };
}

function median(xs) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
}

// A continuous bucket: what the fleet admitted against what the bucket
// held and earned over the run (maxTokens at the start, then its rate: a
// fleet that loses nothing under this load admits all of it); its busiest
// refillTimeMs against the bound maxTokens + rate × refillTimeMs; and the
// tokens the store handed out (late answers included) that were neither
// spent nor given back.
function summarizeContinuous({ reports }) {
  const sum = (field) => reports.reduce((a, r) => a + Object.values(r[field]).reduce((x, y) => x + y, 0), 0);
  const stamps = [];
  for (const r of reports) for (const [t, n] of Object.entries(r.admittedAt)) stamps.push([Number(t), n]);
  stamps.sort((a, b) => a[0] - b[0]);
  const t0 = stamps[0][0];
  const tEnd = stamps[stamps.length - 1][0];
  const admitted = sum('admittedAt');
  const local = sum('localAt');
  const earned = BUDGET + ((tEnd - t0) / WINDOW_MS) * BUDGET;
  let busiest = 0;
  for (let lo = 0, hi = 0, inside = 0; hi < stamps.length; hi++) {
    inside += stamps[hi][1];
    while (stamps[hi][0] - stamps[lo][0] >= WINDOW_MS) inside -= stamps[lo++][1];
    busiest = Math.max(busiest, inside);
  }
  return {
    admittedShare: admitted / earned,
    storeShare: (admitted - local) / earned,
    busiest,
    bound: 2 * BUDGET,
    stranded: sum('taken') - sum('back') - sum('storeAdmitted'),
    storeErrors: reports.reduce((a, r) => a + r.store.storeErrors, 0),
    localAdmitted: reports.reduce((a, r) => a + r.localAdmitted, 0),
  };
}

// Per heal, each process's time from it to its first refill answered in time.
function recoveryByProcess(reports, heals) {
  return heals.map((h) => reports.map((r) => {
    const t = r.answeredAt.find((a) => a >= h);
    return t === undefined ? Infinity : t - h;
  }));
}

function summarize({ reports, heals }) {
  const merge = (field) => {
    const m = new Map();
    for (const r of reports) for (const [k, v] of Object.entries(r[field])) m.set(k, (m.get(k) || 0) + v);
    return m;
  };
  const taken = merge('taken');
  const back = merge('back');
  const fromStore = merge('storeAdmitted');
  const admittedAt = merge('admittedAt');
  // Windows: those the store made, with the gaps between them (an outage
  // that outlived a window) cut into windows of the same length.
  const known = [...taken.keys()].map(Number).filter(Number.isFinite).sort((a, b) => a - b);
  const stamps = [...admittedAt.keys()].map(Number).sort((a, b) => a - b);
  const first = Math.min(known[0] ?? stamps[0], stamps[0]);
  const last = stamps[stamps.length - 1];
  const starts = [];
  for (let i = 0, s = first; s <= last;) {
    while (i < known.length && known[i] < s) i++;
    if (i < known.length && known[i] < s + WINDOW_MS) s = known[i];
    starts.push(s);
    s += WINDOW_MS;
  }
  const windowOf = (t) => {
    let lo = 0;
    let hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= t) lo = mid; else hi = mid - 1;
    }
    return starts[lo];
  };
  // Admissions from a store lease count in the window of the lease (NATS
  // processes' clocks differ by up to a round trip); those decided by policy
  // in the window of their time.
  const tally = (byMs, byWindow = new Map()) => {
    const counts = new Map(starts.map((s) => [s, 0]));
    for (const [t, n] of byMs) counts.set(windowOf(Number(t)), counts.get(windowOf(Number(t))) + n);
    for (const [w, n] of byWindow) {
      const s = windowOf(Number(w));
      counts.set(s, counts.get(s) + n);
    }
    return starts.slice(0, -1).map((s) => counts.get(s)); // the last is cut by the end of the run
  };
  const local = tally(merge('localAt'));
  const full = tally(merge('localAt'), fromStore);
  let stranded = 0;
  for (const [w, n] of taken) {
    stranded = Math.max(stranded, n - (back.get(w) || 0) - (fromStore.get(w) || 0));
  }
  // Per heal, the last process to get a refill answered in time after it
  // (the row's figure), and the first (when the fleet uses the store again).
  const perProcess = recoveryByProcess(reports, heals);
  const recovery = perProcess.map((ms) => Math.max(...ms));
  const firstRecovery = perProcess.map((ms) => Math.min(...ms));
  return {
    admittedPerWindow: full,
    windows: full.length,
    overBudget: full.filter((n) => n > BUDGET).length,
    largestExcess: Math.max(0, ...full.map((n) => n - BUDGET)),
    // The docs' promise: a window admits at most the budget plus what the
    // processes admitted on their own in it.
    overBeyondLocal: full.filter((n, i) => n > BUDGET + local[i]).length,
    largestExcessBeyondLocal: Math.max(0, ...full.map((n, i) => n - BUDGET - local[i])),
    localPerWindow: local,
    leastAdmitted: Math.min(...full),
    strandedWorstWindow: stranded,
    strandedBound: PROCESSES * Math.floor(BUDGET / 32),
    recoverMedianMs: median(recovery),
    recoverMaxMs: recovery.length ? Math.max(...recovery) : NaN,
    recoveryMs: recovery,
    firstRecoverMedianMs: median(firstRecovery),
    firstRecoverMaxMs: firstRecovery.length ? Math.max(...firstRecovery) : NaN,
    heals: heals.length,
    storeErrors: reports.reduce((a, r) => a + r.store.storeErrors, 0),
    storeResets: reports.reduce((a, r) => a + (r.store.storeResets || 0), 0),
    localAdmitted: reports.reduce((a, r) => a + r.localAdmitted, 0),
  };
}

// The store calls of each process around the `count` slowest heals:
// [ms from the heal to the call's send, to its settling, what], from the call
// in flight at the heal to the last process's first refill answered in time.
function traceOfSlowest({ reports, heals }, count = 3) {
  const recovery = recoveryByProcess(reports, heals).map((ms) => Math.max(...ms));
  const order = heals.map((_, i) => i).sort((a, b) => recovery[b] - recovery[a]).slice(0, count);
  return order.map((i) => {
    const h = heals[i];
    return {
      heal: i, recoverMs: recovery[i],
      // Every process up to the last one's refill: the calls it raced.
      processes: reports.map((r) => r.trace.filter(([a, b]) => b >= h && a <= h + recovery[i])
        .map(([a, b, what]) => [a - h, b - h, what])),
    };
  });
}

async function run({ quick = false, log = () => {}, root, only, trace } = {}) {
  const out = { budget: BUDGET, windowMs: WINDOW_MS, processes: PROCESSES, load: LOAD, root: root || null, rows: [], continuous: [] };
  const redis = await servers.startRedis();
  const nats = await servers.startNats();
  const { connect } = require('@nats-io/transport-node');
  const { Kvm } = require('@nats-io/kv');
  const nc = await connect({ servers: `127.0.0.1:${nats.port}` });
  await new Kvm(nc).create('fleet-faults', { history: 1, replicas: 1 });
  await nc.close();
  const target = { redis: () => redis.port, nats: () => nats.port };
  const row = async (name, kind, onStoreError, { proxy: proxyOptions = {}, timeoutMs = 1000, durationMs, fault, sliding = false }) => {
    if (only && !`${name}, ${kind}, ${onStoreError}`.includes(only)) return;
    const proxy = await FaultProxy.start(target[kind](), proxyOptions);
    try {
      log(`fleet faults: ${name}, ${kind}, ${onStoreError}`);
      const result = await runFleet({ kind, port: proxy.port, bucket: 'fleet-faults', durationMs, timeoutMs, onStoreError, root, trace, sliding },
        fault && ((t0, key) => fault(proxy, t0, key)));
      if (sliding) out.continuous.push({ name, kind, onStoreError, timeoutMs, ...summarizeContinuous(result) });
      else out.rows.push({ name, kind, onStoreError, timeoutMs, ...summarize(result) });
      if (trace && result.heals.length) {
        for (const t of traceOfSlowest(result)) {
          log(`heal ${t.heal}: ${t.recoverMs} ms`);
          t.processes.forEach((calls, i) => log(`  process ${i}: ${calls.map(([a, b, what]) => `${what} ${a}→${b}`).join(', ')}`));
        }
      }
    } finally {
      await proxy.close();
    }
  };
  try {
    const policies = ['local', 'refuse'];
    // A partition of 5 s, starting 2.5 s in.
    for (const kind of ['redis', 'nats']) {
      for (const policy of policies) {
        await row('outage of 5 s', kind, policy, {
          durationMs: quick ? 9000 : 12000,
          fault: async (proxy, t0) => {
            await sleep(t0 + 2500 - Date.now());
            proxy.hold();
            await sleep(5000);
            proxy.heal();
            return [Date.now()];
          },
        });
      }
    }
    // Redis without persistence, restarted 100 ms into a window, while
    // the window still has most of its tokens.
    const Redis = require('ioredis');
    for (const policy of policies) {
      await row('restart of a Redis without persistence, mid-window', 'redis', policy, {
        durationMs: 8000,
        fault: async (proxy, t0, key) => {
          await sleep(t0 + 3000 - Date.now());
          const io = new Redis(redis.port, '127.0.0.1');
          // The bucket's key, in the encoding of either release.
          const [stored] = [...await io.keys(`rlf:${key}#*`), ...await io.keys(`rlf:k:${key}`)];
          const start = Number(await io.hget(stored, 's'));
          io.disconnect();
          const next = start + Math.ceil((Date.now() - start) / WINDOW_MS) * WINDOW_MS;
          await sleep(next + 100 - Date.now());
          await redis.restart();
          return [Date.now()];
        },
      });
    }
    // A round trip of 2.5 ms, timeoutMs 2.
    for (const kind of ['redis', 'nats']) {
      await row('timeoutMs 2 below a round trip of 2.5 ms', kind, 'local', {
        proxy: { delayMs: 1.25 }, timeoutMs: 2, durationMs: quick ? 5000 : 10000,
      });
    }
    // 1 % of chunks held for a retransmission time of 200 ms: with the
    // default timeoutMs nothing is late; with timeoutMs 100 every held chunk
    // makes a late answer, which a continuous bucket must not lose.
    for (const kind of ['redis', 'nats']) {
      await row('1 % loss (200 ms retransmission)', kind, 'local', {
        proxy: { delayMs: 1.25, loss: 0.01, lossMs: 200 }, durationMs: quick ? 5000 : 10000,
      });
    }
    for (const timeoutMs of [1000, 100]) {
      for (const kind of ['redis', 'nats']) {
        await row(`1 % loss (200 ms retransmission), continuous, timeoutMs ${timeoutMs}`, kind, 'local', {
          proxy: { delayMs: 1.25, loss: 0.01, lossMs: 200 }, timeoutMs, sliding: true, durationMs: quick ? 6000 : 11000,
        });
      }
    }
    // Partitions of 600 ms, longer than timeoutMs (250): each one is an
    // outage, and each heal is found by a probe. The time between them is
    // drawn from 400–1400 ms, so that they fall anywhere in a window.
    const heals = quick ? 5 : 20;
    for (const kind of ['redis', 'nats']) {
      for (const policy of policies) {
        await row(`${heals} partitions of 600 ms, timeoutMs 250`, kind, policy, {
          proxy: { delayMs: 1.25 },
          timeoutMs: 250,
          durationMs: 2000 + heals * 2000,
          fault: async (proxy, t0) => {
            const times = [];
            await sleep(t0 + 1000 - Date.now());
            for (let i = 0; i < heals; i++) {
              proxy.hold();
              await sleep(600);
              proxy.heal();
              times.push(Date.now());
              await sleep(400 + Math.random() * 1000);
            }
            return times;
          },
        });
      }
    }
  } finally {
    await redis.cleanup();
    await nats.cleanup();
  }
  return out;
}

const int = (x) => (Number.isFinite(x) ? Math.round(x).toLocaleString('en-US') : '–');

function markdown(f) {
  const head = ['fault', 'store', 'onStoreError', 'windows', 'over budget', 'largest excess',
    'over budget + local admissions', 'least admitted',
    'stranded, worst window (bound)', 'time to recover, median / max (heals)', 'store resets'];
  const rows = f.rows.map((r) => [r.name, r.kind, r.onStoreError, r.windows, r.overBudget, int(r.largestExcess),
    `${r.overBeyondLocal} (${int(r.largestExcessBeyondLocal)})`,
    int(r.leastAdmitted), `${int(r.strandedWorstWindow)} (${int(r.strandedBound)})`,
    r.heals ? `${int(r.recoverMedianMs)} / ${int(r.recoverMaxMs)} ms (${r.heals})` : '–', r.storeResets]);
  const out = [
    `Budget ${int(f.budget)} per ${f.windowMs} ms (whole windows) for ${f.processes} processes offering ${f.load} × the budget; faults by a proxy on 127.0.0.1${f.root ? `; code of ${f.root}` : ''}.`,
    '',
    `| ${head.join(' | ')} |`,
    `|${head.map((_, i) => (i < 3 ? '---' : '---:')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`),
  ];
  if (f.continuous && f.continuous.length) {
    const chead = ['fault', 'store', 'onStoreError', 'admitted ÷ (maxTokens + rate × run)', '… from the store', 'busiest 1 s (bound)', 'stranded', 'decided locally', 'store errors'];
    out.push('', `The same fleet on a continuous bucket (${int(f.budget)} per ${f.windowMs} ms):`, '',
      `| ${chead.join(' | ')} |`, `|${chead.map((_, i) => (i < 3 ? '---' : '---:')).join('|')}|`,
      ...f.continuous.map((r) => `| ${[r.name, r.kind, r.onStoreError, `${(100 * r.admittedShare).toFixed(1)} %`,
        `${(100 * r.storeShare).toFixed(1)} %`,
        `${int(r.busiest)} (${int(r.bound)})`, int(r.stranded), int(r.localAdmitted), int(r.storeErrors)].join(' | ')} |`));
  }
  return out.join('\n');
}

module.exports = { run, markdown };

if (require.main === module) {
  const arg = (name) => (process.argv.find((a) => a.startsWith(`--${name}=`)) || '').slice(name.length + 3) || undefined;
  run({ quick: process.argv.includes('--quick'), root: arg('root') && path.resolve(arg('root')), only: arg('only'), trace: process.argv.includes('--trace'),
    log: (m) => process.stderr.write(`[fleet] ${m}\n`) })
    .then((f) => { process.stdout.write(`${JSON.stringify(f)}\n\n${markdown(f)}\n`); })
    .catch((err) => { process.stderr.write(`${err.stack}\n`); process.exit(1); });
}
