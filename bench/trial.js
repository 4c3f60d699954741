'use strict';
// One trial, in a process of its own:
//   node --expose-gc bench/trial.js '<json: {"trial": name, ...parameters}>'
// The result is printed as one JSON line on stdout.
const { PerformanceObserver } = require('node:perf_hooks');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const common = require('./lib/common');
const { drivers, unavailable, JsBuckets, LimiterBuckets, PLENTY, WINDOW_MS } = require('./drivers');
const script = require('./lib/script');

const { makeKeys, flatKeys, makeIdentifiers, makeOrder, makeLoop, calibrate, sample, gc, now, summary } = common;

const IDS = 1024;
// Keys never seen, for the first-use row: more than its warm-up and samples take.
const FRESH_KEYS = 1 << 21;

// Sync rows share one shape: a call expression over `target`, `keys[j]` and
// `ids[j & 1023]`, the number of strings it converts, and what it must answer.
function row(id, label, strings, target, callExpr, expected) {
  return { id, label, strings, target, callExpr, expected };
}

function microRows(driver, keys) {
  switch (driver) {
    case 'floor': {
      const { Floor } = drivers.floor.load();
      const f = new Floor();
      return [
        row('floor.empty', 'empty ObjectWrap method', 0, f, 'target.empty()', 'all'),
        row('floor.empty.rt', 'empty method, registered with the run-time `InstanceMethod(name, &method)`', 0, f,
          'target.emptyRuntime()', 'all'),
        row('floor.utf8.1', '1 string, `Utf8Value()`', 1, f, 'target.utf8One(keys[j])', 'all'),
        row('floor.utf8.2', '2 strings, `Utf8Value()`', 2, f, 'target.utf8Two(keys[j], ids[j & 1023])', 'all'),
        row('floor.stack.1', '1 string, one read into a stack buffer', 1, f, 'target.stackOne(keys[j])', 'all'),
        row('floor.stack.2', '2 strings, one read each into a stack buffer', 2, f,
          'target.stackTwo(keys[j], ids[j & 1023])', 'all'),
        row('floor.info.define', '1 string, then a 4-field object by `napi_define_properties`', 1, f,
          'target.infoDefined(keys[j]).limit > 0', 'all'),
        row('floor.info.sets', '1 string, then a 4-field object by `napi_set_named_property`', 1, f,
          'target.infoNamedSets(keys[j]).limit > 0', 'all'),
        row('floor.info.factory', '1 string, then a 4-field object by calling a kept object-literal function', 1, f,
          'target.infoFactory(keys[j]).limit > 0', 'all'),
      ];
    }
    case 'ratewarden': {
      const { RateWarden } = drivers.ratewarden.load();
      const bucketCount = Math.max(16384, common.nextPow2(keys.length));
      const open = new RateWarden({ bucketCount });
      const shut = new RateWarden({ bucketCount });
      for (const k of keys) {
        open.createLimiter(k, PLENTY, WINDOW_MS);
        shut.createLimiter(k, 0, WINDOW_MS);
      }
      const rows = [
        row('rw.try.ok', '`tryRequest(key)`, admitted', 1, open, 'target.tryRequest(keys[j])', 'all'),
        row('rw.try.ok.id', '`tryRequest(key, id)`, admitted', 2, open, 'target.tryRequest(keys[j], ids[j & 1023])', 'all'),
        row('rw.try.no', '`tryRequest(key)`, refused', 1, shut, 'target.tryRequest(keys[j])', 'none'),
        row('rw.try.no.id', '`tryRequest(key, id)`, refused', 2, shut, 'target.tryRequest(keys[j], ids[j & 1023])', 'none'),
        row('rw.info', '`getRateLimitInfo(key)`', 1, open, 'target.getRateLimitInfo(keys[j]).limit > 0', 'all'),
        row('rw.tokens', '`getTokens(key)`', 1, open, 'target.getTokens(keys[j]) > 0', 'all'),
      ];
      if (keys.length <= 100000) {
        // Lists in use: 100 other identifiers on each, so every call misses
        // both sets after hashing its identifier.
        const listed = new RateWarden({ bucketCount });
        for (const k of keys) listed.createLimiter(k, PLENTY, WINDOW_MS);
        for (let i = 0; i < 100; i++) {
          listed.addToBlacklist(`192.168.0.${i}`);
          listed.addToWhitelist(`192.168.1.${i}`);
        }
        rows.push(row('rw.try.ok.lists', '`tryRequest(key, id)`, admitted, 100 ids on each list', 2, listed,
          'target.tryRequest(keys[j], ids[j & 1023])', 'all'));
      }
      return rows;
    }
    case 'policy': {
      // Keys of a policy, made by their first request, against limiters made
      // ahead of time, in the same process; and the first request of a key
      // never seen (a short window, so that keys at rest are forgotten as the
      // stream goes on and the table keeps its size). The keys never seen are
      // made ahead, flat as a parser makes them, and each is met once; the
      // floor reads keys made alike, for a second reading of that row.
      const { RateWarden } = drivers.ratewarden.load();
      const bucketCount = Math.max(16384, common.nextPow2(keys.length));
      const made = new RateWarden({ bucketCount });
      for (const k of keys) made.createLimiter(k, PLENTY, WINDOW_MS);
      const policy = new RateWarden({ bucketCount }).policy('bench', { maxTokens: PLENTY, refillTimeMs: WINDOW_MS });
      for (const k of keys) policy.tryRequest(k);
      const fresh = flatKeys(FRESH_KEYS, 'new:user:');
      const firstUse = {
        policy: new RateWarden({ bucketCount }).policy('first', { maxTokens: PLENTY, refillTimeMs: 1 }),
        n: 0,
        next() {
          if (this.n === fresh.length) throw new Error('the keys never seen ran out');
          return fresh[this.n++];
        },
      };
      // The floor keeps nothing: going round its keys again changes nothing.
      const floorKeys = flatKeys(FRESH_KEYS >> 1, 'old:user:');
      const freshFloor = {
        floor: new (drivers.floor.load().Floor)(),
        n: 0,
        next() {
          if (this.n === floorKeys.length) this.n = 0;
          return floorKeys[this.n++];
        },
      };
      return [
        row('pol.try.ok.id', '`policy.tryRequest(key, id)`, a known key, admitted', 2, policy,
          'target.tryRequest(keys[j], ids[j & 1023])', 'all'),
        row('pol.rw.try.ok.id', '`warden.tryRequest(key, id)` on a created limiter, beside it', 2, made,
          'target.tryRequest(keys[j], ids[j & 1023])', 'all'),
        row('pol.new.id', '`policy.tryRequest(key, id)`, a key never seen (its first use)', 2, firstUse,
          'target.policy.tryRequest(target.next(), ids[j & 1023])', 'all'),
        row('pol.new.floor', 'the 2-string floor on keys never seen, made alike', 2, freshFloor,
          'target.floor.stackTwo(target.next(), ids[j & 1023])', 'all'),
      ];
    }
    case 'jsmap': {
      const b = new JsBuckets();
      for (const k of keys) b.createLimiter(k, PLENTY, WINDOW_MS);
      return [row('js.try', 'plain JS `Map` of buckets, admitted', 1, b, 'target.tryRequest(keys[j])', 'all')];
    }
    case 'limiter': {
      const b = new LimiterBuckets();
      for (const k of keys) b.createLimiter(k, PLENTY);
      return [row('limiter.try', '`limiter` `TokenBucket` per key in a `Map`, admitted', 1, b,
        'target.tryRequest(keys[j])', 'all')];
    }
    default:
      throw new Error(`no sync rows for ${driver}`);
  }
}

// rate-limiter-flexible answers with a promise. Two ways to pay for it:
// batches of 1,000 calls awaited together with Promise.all (the cheapest a
// caller can get: one await per batch), and one await per call (what a
// request handler does).
function flexibleRows(keys) {
  const { RateLimiterMemory } = drivers.flexible.load();
  const lim = new RateLimiterMemory({ points: PLENTY, duration: WINDOW_MS / 1000 });
  const batched = async (n, start, order) => {
    const mask = order.length - 1;
    const batch = new Array(1000);
    let ok = 0;
    for (let i = 0; i < n;) {
      const m = Math.min(1000, n - i);
      batch.length = m;
      for (let k = 0; k < m; k++, i++) batch[k] = lim.consume(keys[order[(start + i) & mask]]);
      ok += (await Promise.all(batch)).length;
    }
    return ok;
  };
  const each = async (n, start, order) => {
    const mask = order.length - 1;
    let ok = 0;
    for (let i = 0; i < n; i++) {
      await lim.consume(keys[order[(start + i) & mask]]);
      ok++;
    }
    return ok;
  };
  return [
    { id: 'flex.batch', label: '`rate-limiter-flexible` `RateLimiterMemory.consume`, batches of 1,000 under `Promise.all`', strings: 1, run: batched },
    { id: 'flex.each', label: '`rate-limiter-flexible` `RateLimiterMemory.consume`, each awaited', strings: 1, run: each },
  ];
}

async function calibrateAsync(run, order, warmupMs, sampleMs) {
  let calls = 0;
  let n = 1000;
  const t0 = now();
  let elapsed = 0;
  while (elapsed < warmupMs * 1e6) {
    await run(n, calls, order);
    calls += n;
    elapsed = Number(now() - t0);
    if (n < 65536) n *= 2;
  }
  return { perSample: Math.max(1000, Math.round((sampleMs * 1e6) / (elapsed / calls))), offset: calls };
}

// Ns per call for every row of one driver on one key pool, rows interleaved
// sample by sample.
async function micro({ driver, pool, samples = 5, warmupMs = 150, sampleMs = 10 }) {
  const keys = makeKeys(pool);
  const ids = makeIdentifiers(IDS);
  const order = makeOrder(pool, pool > 65536 ? 1 << 21 : 1 << 16);
  let rows;
  if (driver === 'flexible') {
    rows = flexibleRows(keys);
  } else {
    rows = microRows(driver, keys);
    for (const r of rows) r.loop = makeLoop(r.callExpr)(r.target, keys, ids, order);
  }
  if (driver === 'flexible') {
    // Every key is made once before timing, as the other drivers' setup does.
    const all = new Uint32Array(common.nextPow2(pool));
    for (let i = 0; i < all.length; i++) all[i] = i % pool;
    await rows[0].run(pool, 0, all);
  }
  // The stack-buffer floors run beside every other driver's rows, sample for
  // sample, so that each row's ratio to its floor comes from one process and
  // one moment of the machine.
  const refs = [];
  if (driver !== 'floor' && !unavailable('floor')) {
    const { Floor } = drivers.floor.load();
    const f = new Floor();
    for (const n of new Set(rows.map((r) => r.strings))) {
      const call = n === 1 ? 'target.stackOne(keys[j])' : 'target.stackTwo(keys[j], ids[j & 1023])';
      const ref = row(`floor.stack.${n}`, '', n, f, call, 'all');
      ref.loop = makeLoop(ref.callExpr)(f, keys, ids, order);
      refs.push(ref);
    }
  }
  rows.push(...refs);
  for (const r of rows) {
    Object.assign(r, r.run
      ? await calibrateAsync(r.run, order, warmupMs, sampleMs)
      : calibrate(r.loop, { warmupMs, sampleMs }));
    r.values = [];
  }
  for (let s = 0; s < samples; s++) {
    for (const r of rows) {
      if (r.run) {
        const t0 = now();
        const ok = await r.run(r.perSample, r.offset, order);
        r.values.push(Number(now() - t0) / r.perSample);
        if (ok !== r.perSample) throw new Error(`${r.id}: ${ok} of ${r.perSample} admitted`);
      } else {
        r.values.push(sample(r.loop, r.perSample, r.offset, r.expected));
      }
      r.offset += r.perSample;
    }
  }
  const own = rows.filter((r) => !refs.includes(r));
  return {
    rows: own.map((r) => {
      const ref = refs.find((x) => x.strings === r.strings);
      return {
        id: r.id, label: r.label, strings: r.strings, values: r.values,
        ratios: ref ? r.values.map((v, i) => v / ref.values[i]) : undefined,
      };
    }),
  };
}

// createLimiter of `count` new keys into a fresh instance: ns per key, and
// resident memory per limiter (the table included, the keys' JS strings not).
// The loop is warmed on a throwaway instance first, and the constructor is not
// timed: its table is counted in the memory, not in the time.
function create({ count, bucketCount }) {
  const { RateWarden } = drivers.ratewarden.load();
  const options = bucketCount ? { bucketCount } : undefined;
  const fill = (rw, keys, n) => {
    for (let i = 0; i < n; i++) rw.createLimiter(keys[i], 100, 60000);
  };
  fill(new RateWarden(options), makeKeys(2000, 'warm:'), 2000);
  const keys = makeKeys(count, 'new:');
  gc();
  const rss0 = process.memoryUsage().rss;
  const heap0 = process.memoryUsage().heapUsed;
  const rw = new RateWarden(options);
  const t0 = now();
  fill(rw, keys, count);
  const ns = Number(now() - t0) / count;
  gc();
  const mem = process.memoryUsage();
  if (rw.getTokens(keys[count - 1]) !== 100) throw new Error('last limiter missing');
  return { ns, rssPerLimiter: (mem.rss - rss0) / count, heapGrowth: mem.heapUsed - heap0 };
}

// The same creation into a plain JavaScript Map of buckets: what a user
// could write instead, and what ratewarden's creation is held against.
function createMap({ count }) {
  const fill = (b, keys, n) => {
    for (let i = 0; i < n; i++) b.createLimiter(keys[i], 100, 60000);
  };
  fill(new JsBuckets(), makeKeys(2000, 'warm:'), 2000);
  const keys = makeKeys(count, 'new:');
  gc();
  const heap0 = process.memoryUsage().heapUsed;
  const b = new JsBuckets();
  const t0 = now();
  fill(b, keys, count);
  const ns = Number(now() - t0) / count;
  gc();
  if (b.tryRequest(keys[count - 1]) !== true) throw new Error('last bucket missing');
  return { ns, heapPerBucket: (process.memoryUsage().heapUsed - heap0) / count };
}

// An identifier list loaded one call at a time, as a deny-list of addresses
// is at start-up: the time of all the calls.
function blacklist({ count }) {
  const { RateWarden } = drivers.ratewarden.load();
  const ids = [];
  for (let i = 0; i < count; i++) ids.push(`10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`);
  const rw = new RateWarden();
  const t0 = now();
  for (const id of ids) rw.addToBlacklist(id);
  const ms = Number(now() - t0) / 1e6;
  if (!rw.isBlacklisted(ids[count - 1])) throw new Error('last identifier missing');
  return { count, ms };
}

// The longest single calls of `call(i)`, i from 0 to count - 1, each timed by
// the wall clock, with two causes that are not the call's own told apart:
// garbage collections (from the gc performance entries) and preemption of the
// JavaScript thread on a shared machine (its involuntary context switches,
// read every 64 calls, so a switch marks the slow calls of its 64). With
// `argOf`, each call's argument is made before its clock starts.
async function longestCalls(count, call, argOf = null) {
  const gcs = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) gcs.push([e.startTime, e.startTime + e.duration]);
  });
  observer.observe({ entryTypes: ['gc'] });
  // This thread's own count; the process's would also count the collector's
  // and the compiler's threads.
  const statusFd = fs.openSync(`/proc/self/task/${process.pid}/status`, 'r');
  const statusBuf = Buffer.alloc(4096);
  const switches = () => {
    const n = fs.readSync(statusFd, statusBuf, 0, statusBuf.length, 0);
    return /nonvoluntary_ctxt_switches:\s*(\d+)/.exec(statusBuf.toString('latin1', 0, n))[1];
  };
  const slow = [];
  let seen = switches();
  let unchecked = 0;
  const wall0 = performance.now();
  for (let i = 0; i < count; i++) {
    const arg = argOf === null ? i : argOf(i);
    const t0 = performance.now();
    call(arg);
    const t1 = performance.now();
    if (t1 - t0 > 0.05) slow.push({ i, start: t0, end: t1, preempted: false });
    if ((i & 63) === 63 && slow.length > unchecked) {
      const now = switches();
      if (now !== seen) for (let k = unchecked; k < slow.length; k++) slow[k].preempted = true;
      seen = now;
      unchecked = slow.length;
    } else if ((i & 63) === 63) {
      seen = switches();
    }
  }
  const seconds = (performance.now() - wall0) / 1000;
  if (slow.length > unchecked && switches() !== seen) for (let k = unchecked; k < slow.length; k++) slow[k].preempted = true;
  fs.closeSync(statusFd);
  await new Promise((resolve) => setTimeout(resolve, 200));
  observer.disconnect();
  for (const c of slow) c.inGc = gcs.some(([a, b]) => a < c.end && b > c.start);
  const worst = (cs) => cs.reduce((m, c) => (c.end - c.start > m.ms ? { ms: c.end - c.start, at: c.i } : m), { ms: 0, at: -1 });
  const clean = slow.filter((c) => !c.inGc && !c.preempted);
  const pauses = gcs.map(([a, b]) => b - a);
  return {
    calls: count,
    seconds,
    worst: worst(slow),
    worstOutsideGc: worst(slow.filter((c) => !c.inGc)),
    worstClean: worst(clean),
    over1ms: slow.filter((c) => c.end - c.start > 1).length,
    cleanOver1ms: clean.filter((c) => c.end - c.start > 1).length,
    preemptedSlowCalls: slow.filter((c) => c.preempted).length,
    gc: { count: gcs.length, totalMs: pauses.reduce((a, b) => a + b, 0), longestMs: Math.max(0, ...pauses) },
  };
}

// A deny-list of `count` addresses loaded one call at a time: the longest
// single addToBlacklist while the list grows.
async function listGrowth({ count }) {
  const { RateWarden } = drivers.ratewarden.load();
  const ids = [];
  for (let i = 0; i < count; i++) ids.push(`10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`);
  const rw = new RateWarden();
  gc();
  const r = await longestCalls(count, (i) => rw.addToBlacklist(ids[i]));
  if (!rw.isBlacklisted(ids[count - 1]) || rw.isBlacklisted('10.255.255.255.1')) throw new Error('list is wrong');
  // The machine's floor for such a row: calls that change nothing, timed alike.
  r.floor = await longestCalls(count, (i) => rw.isBlacklisted(ids[i]));
  return r;
}

// `count` limiters created one call at a time into a table that starts at
// 1,024 slots: the longest single createLimiter while the table grows. Each
// key is made just before its call, as a server makes it from a request, and
// is garbage after it. With the `count` key strings held in the heap instead
// (`heldKeys`), every collection that a doubling's report of its new array
// starts has to mark them all, and on two cores its marking threads take the
// JavaScript thread's core: calls slowed by the bench's own heap, not by the
// table.
async function createGrowth({ count, heldKeys = false }) {
  const { RateWarden } = drivers.ratewarden.load();
  const held = heldKeys ? makeKeys(count, 'g:') : null;
  const key = held ? (i) => held[i] : (i) => `g:${i}`;
  const rw = new RateWarden({ bucketCount: 1024 });
  gc();
  const r = await longestCalls(count, (k) => rw.createLimiter(k, 100, 60000), key);
  if (rw.getTokens(key(count - 1)) !== 100) throw new Error('last limiter missing');
  r.heldKeys = heldKeys;
  r.floor = await longestCalls(count, (k) => rw.getTokens(k), key);
  // And what a growing table cannot avoid: the first write to a fresh page.
  const pages = new Uint8Array(256 << 20);
  r.pageFaultWorstMs = (await longestCalls(pages.length >> 12, (i) => { pages[i << 12] = 1; })).worstClean.ms;
  return r;
}

// One million live limiters, then calls over random keys with a little
// garbage made per call: latency per batch of 1,000, GC pauses, heap growth.
async function scale({ driver, count = 1e6, calls = 2e6, batch = 1000, warmup = 100000 }) {
  const keys = makeKeys(count);
  const order = makeOrder(count, 1 << 21, 7);
  let target;
  gc();
  const heap0 = process.memoryUsage().heapUsed;
  if (driver === 'ratewarden') {
    const { RateWarden } = drivers.ratewarden.load();
    target = new RateWarden();
  } else {
    target = new JsBuckets();
  }
  for (let i = 0; i < count; i++) target.createLimiter(keys[i], PLENTY, WINDOW_MS);
  gc();
  const heap1 = process.memoryUsage().heapUsed;

  // The garbage of a request handler in miniature: a small object and a
  // short string per call, each kept for the next 1,023 calls, as in-flight
  // requests are, so that some of it lives through a scavenge.
  const ring = new Array(1024).fill(null);
  const mask = order.length - 1;
  let ok = 0;
  const loop = (start, n) => {
    for (let i = 0; i < n; i++) {
      const j = order[(start + i) & mask];
      if (target.tryRequest(keys[j])) ok++;
      ring[(start + i) & 1023] = { j, tag: `req-${start + i}` };
    }
  };
  loop(0, warmup);

  let pauseMs = 0;
  let pauses = 0;
  let worstPauseMs = 0;
  const obs = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      pauseMs += e.duration;
      pauses++;
      worstPauseMs = Math.max(worstPauseMs, e.duration);
    }
  });
  obs.observe({ entryTypes: ['gc'] });
  const batches = new Float64Array(Math.ceil(calls / batch));
  ok = 0;
  for (let b = 0; b < batches.length; b++) {
    const t0 = now();
    loop(warmup + b * batch, batch);
    batches[b] = Number(now() - t0) / 1000;
  }
  const heap2 = process.memoryUsage().heapUsed;
  await new Promise((r) => setTimeout(r, 100));
  obs.disconnect();
  if (ok !== calls) throw new Error(`${calls - ok} calls refused`);
  const s = summary(batches);
  return {
    medianBatchUs: s.median, p99BatchUs: s.p99, worstBatchUs: s.max, gcPauseMs: pauseMs, gcCount: pauses,
    worstGcPauseMs: worstPauseMs, heapGrowthCreate: heap1 - heap0, heapGrowthRun: heap2 - heap1,
  };
}

// tryRequest and getTokens at a fill level of a 2^20-slot table, through the
// binding. getTokens of present keys is the lookup that the absent-key row
// compares with.
function load({ fill, samples = 5, warmupMs = 150, sampleMs = 10 }) {
  const { RateWarden } = drivers.ratewarden.load();
  const slots = 1 << 20;
  const live = Math.round(fill * slots);
  const keys = makeKeys(live);
  const absent = makeKeys(65536, 'none:');
  const rw = new RateWarden({ bucketCount: slots });
  for (const k of keys) rw.createLimiter(k, PLENTY, WINDOW_MS);
  const order = makeOrder(live, 1 << 21, 11);
  const rows = [
    { id: 'try', loop: makeLoop('target.tryRequest(keys[j])')(rw, keys, null, order), expected: 'all' },
    { id: 'present', loop: makeLoop('target.getTokens(keys[j]) > 0')(rw, keys, null, order), expected: 'all' },
    { id: 'absent', loop: makeLoop('target.getTokens(keys[j & 65535]) < 0')(rw, absent, null, order), expected: 'all' },
  ];
  for (const r of rows) { Object.assign(r, calibrate(r.loop, { warmupMs, sampleMs })); r.values = []; }
  for (let s = 0; s < samples; s++) {
    for (const r of rows) {
      r.values.push(sample(r.loop, r.perSample, r.offset, r.expected));
      r.offset += r.perSample;
    }
  }
  return { fill, live, rows: Object.fromEntries(rows.map((r) => [r.id, r.values])) };
}

// A limiter with a shared count on a server that the runner started (so that
// a trial dying on its own leaves no server behind), beside the floor of the
// round trips it needs; rounds alternate the two.
async function shared({ backend, port, calls = 3000, rounds = 3, natsFloor }) {
  const { RateWarden } = drivers.ratewarden.load();
  const options = backend === 'redis'
    ? { redis: { host: '127.0.0.1', port } }
    : { nats: { servers: `nats://127.0.0.1:${port}` } };
  const rw = new RateWarden(options);
  rw.createLimiter('bench', PLENTY, WINDOW_MS, false, 0, 0, 'bench-shared');
  const own = [];
  const floor = [];
  const timeOwn = (n, keep) => {
    for (let i = 0; i < n; i++) {
      const t0 = now();
      const okay = rw.tryRequest('bench');
      const us = Number(now() - t0) / 1000;
      if (!okay) throw new Error('shared request refused');
      if (keep) own.push(us);
    }
  };
  timeOwn(200, false);
  for (let r = 0; r < rounds; r++) {
    timeOwn(calls, true);
    floor.push(backend === 'redis' ? redisFloor(port, calls) : natsFloorRun(natsFloor, port, calls));
  }
  const o = summary(own);
  const p50 = floor.map((f) => f.p50Us).sort((a, b) => a - b);
  const p99 = floor.map((f) => f.p99Us).sort((a, b) => a - b);
  return {
    own: { p50Us: o.median, p99Us: o.p99, n: o.n },
    floor: { p50Us: p50[p50.length >> 1], p99Us: p99[p99.length >> 1], how: floor[0].how },
  };
}

// redis-benchmark with one client sending EVAL of the same script on a key of
// its own.
function redisFloor(port, calls) {
  const args = ['-h', '127.0.0.1', '-p', String(port), '-c', '1', '-n', String(calls), '--csv', '--precision', '3',
    'EVAL', script.TOKEN_SCRIPT, '1', 'rl:bench-floor', String(PLENTY)];
  const r = spawnSync(servers().which('redis-benchmark'), args, { encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) throw new Error(`redis-benchmark failed: ${r.stderr || r.stdout}`);
  // The test name holds the script's line breaks, so read the figures from
  // the end: rps, avg, min, p50, p95, p99, max (milliseconds).
  const m = /"([\d.]+)","([\d.]+)","([\d.]+)","([\d.]+)","([\d.]+)","([\d.]+)","([\d.]+)"\s*$/.exec(r.stdout);
  if (!m) throw new Error(`unexpected redis-benchmark output: ${r.stdout.slice(-200)}`);
  return { p50Us: Number(m[4]) * 1000, p99Us: Number(m[6]) * 1000, how: 'redis-benchmark -c 1, EVAL of the token script' };
}

function natsFloorRun(bin, port, calls) {
  const r = spawnSync(bin, [`nats://127.0.0.1:${port}`, 'rate-limits', 'bench-floor', String(calls), '200'],
    { encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) throw new Error(`nats_floor failed: ${r.stderr || r.stdout}`);
  const j = JSON.parse(r.stdout);
  return { p50Us: j.p50Us, p99Us: j.p99Us, how: 'nats_floor (C, libnats): kvStore_Get + kvStore_UpdateString' };
}

function servers() { return require('../test/support/servers'); }

const trials = { micro, create, createMap, blacklist, listGrowth, createGrowth, scale, load, shared };

async function main() {
  const params = JSON.parse(process.argv[2]);
  const result = await trials[params.trial](params);
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

main().catch((err) => {
  process.stderr.write(`${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});

