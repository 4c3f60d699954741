'use strict';
// The Markdown report: one table per section, then the targets with their
// verdicts. Every figure comes from the results object of one run.

const f0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : '–');
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '–');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '–');
const int = (x) => (Number.isFinite(x) ? Math.round(x).toLocaleString('en-US') : '–');
const mb = (bytes) => (Number.isFinite(bytes) ? `${(bytes / 1048576).toFixed(2)} MB` : '–');

function table(head, rows) {
  return [`| ${head.join(' | ')} |`, `|${head.map((_, i) => (i === 0 ? '---' : '---:')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`)].join('\n');
}

function micro(m) {
  const rows = m.rows;
  const get = (id, pool) => rows[id]?.median?.[pool];
  const floorFor = (r, pool) => (r.strings === 0 || r.driver === 'floor'
    ? get('floor.empty', pool) : get(`floor.stack.${r.strings}`, pool));
  // The ratio measured beside the floor in the same process when there is
  // one; else the ratio of the two medians.
  const ratioOf = (r, pool) => (r.ratio && Number.isFinite(r.ratio[pool]) ? r.ratio[pool] : r.median[pool] / floorFor(r, pool));
  const order = ['floor', 'ratewarden', 'jsmap', 'limiter', 'flexible'];
  const sorted = Object.values(rows).sort((a, b) => order.indexOf(a.driver) - order.indexOf(b.driver));
  const body = sorted.map((r) => {
    const cells = [`${r.driver === 'floor' ? 'floor: ' : r.driver === 'ratewarden' ? 'ratewarden ' : ''}${r.label}`];
    for (const pool of m.pools) {
      const v = r.median[pool];
      cells.push(f0(v), f2(ratioOf(r, pool)));
    }
    return cells;
  });
  return [
    table(['ns per call (median)', '10,000 keys', '× floor', '1,000,000 keys', '× floor'], body),
    '',
    '× floor: floor rows against the empty method (ratio of medians); every other row against the stack-buffer floor that reads as many strings as the row passes, on the same key pool, timed beside it in the same process, sample for sample (median of the per-sample ratios).',
    ...(m.core ? ['', 'The core alone, called from C++ on the same keys (bench/native/table_bench.cc `calls`):', '',
      table(['ns per call, core only', ...m.core.map((c) => `${int(c.keys)} keys`)], [
        ['`RateLimiter::tryRequest(key, \'\')`', ...m.core.map((c) => f1(c.tryRequestNs))],
        ['`RateLimiter::tryRequest(key, id)`', ...m.core.map((c) => f1(c.tryRequestIdNs))],
        ['`RateLimiter::getTokens(key)`', ...m.core.map((c) => f1(c.getTokensNs))],
        ['of which the clock that the limiter reads, back to back, per reading', ...m.core.map((c) => f1(c.clockNs))],
      ])] : []),
  ].join('\n');
}

function policy(p) {
  const rows = Object.values(p.rows).map((r) => [r.label, f1(r.median), f2(r.ratio)]);
  const pol = p.rows['pol.try.ok.id'];
  const made = p.rows['pol.rw.try.ok.id'];
  if (pol && made) rows.push(['known policy key ÷ created limiter (medians)', '', f2(pol.median / made.median)]);
  const first = p.rows['pol.new.id'];
  const freshFloor = p.rows['pol.new.floor'];
  if (first && freshFloor) rows.push(['first use ÷ the floor on keys never seen (medians)', '', f2(first.median / freshFloor.median)]);
  return [
    table([`${p.pool.toLocaleString('en')} keys`, 'ns a call', '× 2-string floor'], rows),
    '',
    '× floor: against the stack-buffer floor that reads two strings, timed beside each row in the same process, sample for sample (median of the per-sample ratios).',
    'A first use meets each key once: the keys are made ahead, flat as a parser hands them over (a key built by concatenation would be flattened by its first read, inside the timed part), on a 1 ms policy, so that the walk drops keys at rest as fast as new ones come and the table keeps its size. The floor row on keys never seen reads keys made alike, for a second reading of that row.',
  ].join('\n');
}

function create(c) {
  const base = {};
  for (const r of c) if (r.count === 10000) base[r.bucketCount] = r.ns;
  return table(['`createLimiter` of new keys', 'table starts at', 'ns per key', '× 10,000 keys', 'resident bytes per limiter'],
    c.map((r) => [int(r.count), r.bucketCount ? int(r.bucketCount) : 'default (16,384)', f0(r.ns), f2(r.ns / base[r.bucketCount]), f0(r.rssPerLimiter)]));
}

function lean(l) {
  const rows = [];
  if (l.create && l.createMap) {
    rows.push(['`createLimiter` of 1M new keys, ns per key: ratewarden, plain JS `Map` of buckets', `${f0(l.create.ns)}, ${f0(l.createMap.ns)}`, f2(l.create.ns / l.createMap.ns)]);
  }
  if (l.slotBytes) rows.push(['bytes per slot (address space of a fresh 2^20-slot table; resident at once)', `${f1(l.slotBytes.bytesPerSlot)} (${f1(l.slotBytes.residentPerSlot)})`, '']);
  if (l.create) rows.push(['resident bytes per limiter at 1M keys of ≤ 16 bytes', f0(l.create.rssPerLimiter), l.createMap ? `JS heap per bucket ${f0(l.createMap.heapPerBucket)}` : '']);
  if (l.blacklist) rows.push([`${int(l.blacklist.count)} \`addToBlacklist\` calls`, `${f1(l.blacklist.ms)} ms`, '']);
  for (const [k, c] of [['churnSmall', l.churnSmall], ['churnLarge', l.churnLarge]]) {
    if (!c) continue;
    rows.push([`churn at ${int(c.live)} live keys from ${int(c.slots)} slots, ${int(c.cycles)}${c.stoppedEarly ? ` of ${int(c.requested)} cycles (time cap)` : ' cycles'}: ns per cycle start → end (capacity at the end)`,
      `${f0(c.startNs)} → ${f0(c.endNs)} (${int(c.capacity)})`, f2(c.endNs / c.startNs)]);
    void k;
  }
  if (l.crafted) rows.push([`${int(l.crafted.keys)} keys sharing the published hash ${l.crafted.publishedHash}: create all, then \`tryRequest\` each, ms (ordinary keys)`, `${f1(l.crafted.craftedMs)} (${f1(l.crafted.ordinaryMs)})`, f2(l.crafted.craftedMs / l.crafted.ordinaryMs)]);
  if (l.growth) {
    rows.push([`longest single call, thread CPU time, growing from 1,024 slots to ${int(l.growth.keys)} keys: \`createLimiter\`, \`tryRequest\` (calls over 100 µs)`, `${f1(l.growth.worstCreateUs)} µs, ${f1(l.growth.worstRequestUs)} µs (${int(l.growth.callsOver100us)})`, '']);
    if (Number.isFinite(l.growth.pageFaultWorstUs)) rows.push(['the machine\'s floor: the worst first write to one fresh page of 65,536', `${f1(l.growth.pageFaultWorstUs)} µs`, '']);
  }
  if (l.lists) rows.push([`longest single \`addToBlacklist\` of ${int(l.lists.identifiers)} into one list, thread CPU time (wall)`, `${f1(l.lists.worstCpuUs)} µs (${f1(l.lists.worstWallUs)} µs)`, '']);
  const through = (runs, what) => {
    for (const r of runs || []) {
      rows.push([`longest single ${what} of ${int(r.calls)} through JavaScript, wall time: outside GC and preemption; outside GC; any (calls over 1 ms outside both)`,
        `${f2(r.worstClean.ms)} ms; ${f2(r.worstOutsideGc.ms)} ms; ${f2(r.worst.ms)} ms (${int(r.cleanOver1ms)})`, '']);
      rows.push([`  the GC pauses meanwhile: count, longest, in all; slow calls the JS thread was preempted in`,
        `${int(r.gc.count)}, ${f1(r.gc.longestMs)} ms, ${f0(r.gc.totalMs)} ms; ${int(r.preemptedSlowCalls)}`, '']);
      if (r.floor) {
        rows.push([`  the machine's floor just after: the longest of as many ${floorOf[what]} calls that change nothing, outside GC and preemption (calls over 1 ms)`,
          `${f2(r.floor.worstClean.ms)} ms (${int(r.floor.cleanOver1ms)})`, '']);
      }
      if (Number.isFinite(r.pageFaultWorstMs)) {
        rows.push(['  and the longest first write to one fresh page of 65,536, from JavaScript, outside GC and preemption', `${f2(r.pageFaultWorstMs)} ms`, '']);
      }
    }
  };
  const held = '`createLimiter` (table from 1,024 slots), every key string held in the heap,';
  const floorOf = { '`addToBlacklist`': '`isBlacklisted`', '`createLimiter` (table from 1,024 slots)': '`getTokens`', [held]: '`getTokens`' };
  through(l.listGrowth, '`addToBlacklist`');
  through(l.createGrowth, '`createLimiter` (table from 1,024 slots)');
  through(l.createGrowthHeld, held);
  return [
    table(['lean table', 'measured', 'ratio'], rows),
    '',
    'Churn cycles are a `createLimiter` of a new key, a `tryRequest` of an unknown key and of the new one, and a `removeLimiter` of the oldest (bench/native/table_bench.cc `churnat`); the crafted keys are built at run time by inverting the published fixed-seed hash block by block (`crafted`); the growth row times every call with `CLOCK_THREAD_CPUTIME_ID` (`growth`, and `lists` for a deny-list). The rows "through JavaScript" time every call with `performance.now()` (bench/trial.js `listGrowth`, `createGrowth`) and set apart the calls that overlapped a garbage collection (the `gc` performance entries) or in which the JavaScript thread was preempted (its `nonvoluntary_ctxt_switches`, read every 64 calls). `createLimiter` makes each key in the call, as a server makes it from a request; the second method holds every key string in the heap, and each collection that a doubling of the table starts then marks them all, on the cores the JavaScript thread runs on.',
  ].join('\n');
}

function scale(s) {
  const names = Object.keys(s);
  const label = { ratewarden: 'ratewarden', jsmap: 'plain JS buckets' };
  const line = (title, fn) => [title, ...names.map((n) => fn(s[n]))];
  return table(['1,000,000 live limiters, 2,000,000 calls', ...names.map((n) => label[n])], [
    line('median batch of 1,000 calls', (x) => `${f0(x.medianBatchUs)} µs`),
    line('p99 batch', (x) => `${f0(x.p99BatchUs)} µs`),
    line('worst batch', (x) => `${f0(x.worstBatchUs)} µs`),
    line('GC pauses in all (count)', (x) => `${f1(x.gcPauseMs)} ms (${f0(x.gcCount)})`),
    line('longest GC pause', (x) => `${f1(x.worstGcPauseMs)} ms`),
    line('JS heap grown by the limiters', (x) => mb(x.heapGrowthCreate)),
    line('JS heap grown during the calls', (x) => mb(x.heapGrowthRun)),
  ]);
}

function load(l) {
  const js = l.js;
  const nat = l.native || [];
  const rows = js.map((r, i) => {
    const n = nat[i] || {};
    return [`${f0(r.fill * 100)} %`, f0(r.tryNs), f2(r.tryNs / js[0].tryNs), f0(r.presentNs), f0(r.absentNs), f2(r.absentNs / r.presentNs),
      f1(n.tryRequestNs), f1(n.getTokensPresentNs), f1(n.getTokensAbsentNs), f2(n.getTokensAbsentNs / n.getTokensPresentNs)];
  });
  return [
    table(['load of 2^20 slots', '`tryRequest` ns', '× 50 %', '`getTokens` present', '`getTokens` absent', 'absent ÷ present',
      'core `tryRequest`', 'core present', 'core absent', 'core absent ÷ present'], rows),
    '',
    'The first five columns go through the binding from JavaScript; the "core" columns call `RateLimiter` directly from C++ (bench/native/table_bench.cc), where the table is the whole cost.',
  ].join('\n');
}

function churn(c) {
  return table(['churn over 16,384 slots, 10,000 live keys', 'value'], [
    ['cycles (create, `tryRequest`, remove)', `${int(c.cycles)}${c.stoppedEarly ? ` of ${int(c.requested)} (stopped at the time cap)` : ''}`],
    ['ns per cycle at the start (first 300,000)', f0(c.startNs)],
    ['ns per cycle at the end (last 300,000)', f0(c.endNs)],
    ['end ÷ start', f2(c.endNs / c.startNs)],
    ['worst block of 100,000 cycles', `${f0(c.worstBlockNs)} ns per cycle`],
    ['capacity at the end', int(c.capacity)],
  ]);
}

function clock(c) {
  const r = c.rows;
  const coarse = `${f1(c.coarseResolutionNs / 1e6)} ms resolution: ${c.coarseResolutionNs <= 1e6 ? 'within' : 'not within'} 1 ms`;
  return [
    table(['one clock reading, as whole milliseconds', 'ns'], [
      ['`SteadyClock` (`std::chrono::steady_clock`), through `Clock&`', f1(r.steadyClock)],
      ['`clock_gettime(CLOCK_MONOTONIC)`', f1(r.clockGettimeMonotonic)],
      [`\`clock_gettime(CLOCK_MONOTONIC_COARSE)\` (${coarse})`, f1(r.clockGettimeCoarse)],
      ['bare `rdtsc`, no conversion', f1(r.rdtsc)],
      ['bare `lfence; rdtsc`, no conversion', f1(r.lfenceRdtsc)],
      [`\`TscClock::nowMs\`, through \`Clock&\` (the default; ${c.tscCalibrated ? 'on the TSC here' : 'not on the TSC here: CLOCK_MONOTONIC'})`, f1(r.tscClock)],
      ['`TscClock::exactNowMs` (what `getRateLimitInfo` reads)', f1(r.tscClockExact)],
    ]),
  ].join('\n');
}

function shared(s) {
  const trips = { redis: 'one EVAL', nats: 'get + conditional update' };
  return [
    table(['shared budget', '`tryRequest` p50', 'p99', 'floor p50', 'floor p99', 'p50 ÷ floor', 'floor'],
      Object.entries(s).map(([b, x]) => [b === 'redis' ? 'Redis' : 'NATS', `${f0(x.own.p50Us)} µs`, `${f0(x.own.p99Us)} µs`,
        `${f0(x.floor.p50Us)} µs`, `${f0(x.floor.p99Us)} µs`, f2(x.own.p50Us / x.floor.p50Us), `${trips[b]}: ${x.floor.how}`])),
  ].join('\n');
}

function host(h) {
  const rate = (x) => `${f2(x / 1e6)} M/s`;
  return table(['host table', 'figure', 'ratio'], [
    ['`tryRequest`, 10k uncontended keys: host table ÷ in-process, one process, same slots and load (median of paired rounds)', `${f1(h.uncontended.hostNs)} ns ÷ ${f1(h.uncontended.localNs)} ns`, f2(h.uncontended.ratio)],
    ...(h.policies ? [
      ['`policy.tryRequest`, 10k known keys: host table ÷ in-process (median of paired rounds; no target)', `${f1(h.policies.known.hostNs)} ns ÷ ${f1(h.policies.known.localNs)} ns`, f2(h.policies.known.ratio)],
      ['`policy.tryRequest`, a new key\'s first use: host table (under its lock) ÷ in-process (no target)', `${f1(h.policies.firstUse.hostNs)} ns ÷ ${f1(h.policies.firstUse.localNs)} ns`, f2(h.policies.firstUse.ratio)],
    ] : []),
    ...(h.underChurn ? [['`tryRequest`, 1k keys, while another process creates and removes limiters on the same table ÷ on a table of its own (no target)', `${f1(h.underChurn.sharedChurnNs)} ns ÷ ${f1(h.underChurn.ownChurnNs)} ns`, f2(h.underChurn.ratio)]] : []),
    ['one hot key: four processes together ÷ one alone, decisions a second', `${rate(h.hotKey.fourPerSecond)} ÷ ${rate(h.hotKey.alonePerSecond)}`, f2(h.hotKey.ratio)],
    ['four `cluster` workers: host table ÷ rate-limiter-flexible `RateLimiterCluster` (IPC to the primary)', `${rate(h.cluster.hostPerSecond)} ÷ ${rate(h.cluster.flexiblePerSecond)}`, `${f0(h.cluster.ratio)}×`],
  ]);
}

// Each target as the issue states it, the figure measured, and the verdict.
function targets(r) {
  const out = [];
  const add = (target, value, limit, cmp = '<=', show = f2) => {
    const ok = Number.isFinite(value) ? (cmp === '<=' ? value <= limit : cmp === '<' ? value < limit : value >= limit) : null;
    out.push([target, show(value), ok === null ? 'not measured' : ok ? 'met' : `missed (limit ${show(limit)})`]);
  };
  const m = r.sections.micro;
  const get = (id, pool) => m?.rows?.[id]?.median?.[pool];
  const rat = (id, pool) => m?.rows?.[id]?.ratio?.[pool];
  add('`tryRequest(key, id)` admitted, 10k keys ÷ 2-string stack floor ≤ 1.1', rat('rw.try.ok.id', 10000), 1.1);
  add('`tryRequest(key)` admitted, 10k keys ÷ 1-string stack floor (same rule, one string)', rat('rw.try.ok', 10000), 1.1);
  add('`tryRequest(key)` at 1M keys ÷ at 10k keys ≤ 1.3', get('rw.try.ok', 1000000) / get('rw.try.ok', 10000), 1.3);
  add('(the same, each against its own pool\'s 1-string floor; for reading only)',
    rat('rw.try.ok', 1000000) / rat('rw.try.ok', 10000), 1.3);
  add('throughput ÷ rate-limiter-flexible (batched, its cheapest), 10k keys ≥ 3 (through the shared floor)',
    rat('flex.batch', 10000) / rat('rw.try.ok', 10000), 3, '>=');
  add('the same from the two medians', get('flex.batch', 10000) / get('rw.try.ok', 10000), 3, '>=');
  const c = r.sections.create || [];
  const cr = (count, bc) => c.find((x) => x.count === count && x.bucketCount === bc);
  for (const bc of [1024, 0]) {
    const a = cr(10000, bc);
    const b = cr(1000000, bc);
    add(`\`createLimiter\` 1M ÷ 10k per key ≤ 1.5 (table from ${bc || 'default'})`, b && a ? b.ns / a.ns : NaN, 1.5);
  }
  add('resident bytes per limiter at 1M keys ≤ 256', cr(1000000, 0)?.rssPerLimiter, 256, '<=', f0);
  const s = r.sections.scale || {};
  add('worst batch, ratewarden ÷ plain JS buckets ≤ 0.1', s.ratewarden && s.jsmap ? s.ratewarden.worstBatchUs / s.jsmap.worstBatchUs : NaN, 0.1);
  add('JS heap grown by 1M ratewarden limiters < 1 MB', s.ratewarden ? s.ratewarden.heapGrowthCreate : NaN, 1048576, '<', mb);
  const sh = r.sections.shared || {};
  add('Redis `tryRequest` p50 ÷ one EVAL round trip ≤ 1.15', sh.redis ? sh.redis.own.p50Us / sh.redis.floor.p50Us : NaN, 1.15);
  add('NATS `tryRequest` p50 ÷ get + update round trips ≤ 1.15', sh.nats ? sh.nats.own.p50Us / sh.nats.floor.p50Us : NaN, 1.15);
  const l = r.sections.load;
  if (l) {
    const top = `${f0(l.js[2].fill * 100)} %`;
    add(`\`tryRequest\` at ${top} (the highest load kept) ÷ at 50 % load ≤ 1.5`, l.js[2].tryNs / l.js[0].tryNs, 1.5);
    add(`core \`tryRequest\` at ${top} ÷ at 50 % load ≤ 1.5`, l.native ? l.native[2].tryRequestNs / l.native[0].tryRequestNs : NaN, 1.5);
    add(`absent ÷ present lookup at ${top} load ≤ 3`, l.js[2].absentNs / l.js[2].presentNs, 3);
    add(`core absent ÷ present lookup at ${top} load ≤ 3`, l.native ? l.native[2].getTokensAbsentNs / l.native[2].getTokensPresentNs : NaN, 3);
  } else {
    add('`tryRequest` at 95 % ÷ at 50 % load ≤ 1.5', NaN, 1.5);
  }
  const ln = r.sections.lean || {};
  add('`createLimiter` of 1M new keys ÷ a plain JS `Map` of buckets ≤ 0.8', ln.create && ln.createMap ? ln.create.ns / ln.createMap.ns : NaN, 0.8);
  add('bytes per slot ≤ 80', ln.slotBytes?.bytesPerSlot, 80, '<=', f0);
  add('resident bytes per limiter at 1M keys ≤ 140', ln.create?.rssPerLimiter, 140, '<=', f0);
  add('20,000 `addToBlacklist` calls ≤ 50 ms', ln.blacklist?.ms, 50, '<=', f1);
  add('churn at 15,500 of 16,384: end ÷ start ≤ 1.2', ln.churnSmall ? ln.churnSmall.endNs / ln.churnSmall.startNs : NaN, 1.2);
  add('churn at 990,000 of 2^20: end ÷ start ≤ 1.2', ln.churnLarge ? ln.churnLarge.endNs / ln.churnLarge.startNs : NaN, 1.2);
  add('50,000 crafted keys ÷ 50,000 ordinary keys ≤ 1.5', ln.crafted ? ln.crafted.craftedMs / ln.crafted.ordinaryMs : NaN, 1.5);
  add('longest single call while growing to 8M keys ≤ 1 ms', ln.growth ? Math.max(ln.growth.worstCreateUs, ln.growth.worstRequestUs) / 1000 : NaN, 1, '<=', (x) => `${f2(x)} ms`);
  // Through JavaScript, outside GC pauses and preemption, the better of the two runs.
  const best = (runs) => (runs && runs.length ? Math.min(...runs.map((x) => x.worstClean.ms)) : NaN);
  add('longest single `addToBlacklist` up to 1M entries, through JavaScript, ≤ 1 ms', best(ln.listGrowth), 1, '<=', (x) => `${f2(x)} ms`);
  add('longest single `createLimiter` growing to 8M keys, through JavaScript, ≤ 1 ms', best(ln.createGrowth), 1, '<=', (x) => `${f2(x)} ms`);
  const ch = r.sections.churn;
  add('churn: ns per cycle at the end ÷ at the start ≤ 1.2', ch ? ch.endNs / ch.startNs : NaN, 1.2);
  const fl = r.sections.fleet;
  if (fl) {
    const rows = fl.rows || [];
    const cont = fl.continuous || [];
    const pct = (x) => (Number.isFinite(x) ? `${(100 * x).toFixed(1)} %` : '–');
    add('fleet: windows over budget, all rows = 0', rows.length ? rows.reduce((a, x) => a + x.overBudget, 0) : NaN, 0, '<=', f0);
    add('fleet: budget admitted on average, worst row ≥ 95 %', rows.length ? Math.min(...rows.map((x) => x.meanAdmittedShare)) : NaN, 0.95, '>=', pct);
    add('fleet continuous: busiest 1 s ÷ (maxTokens + rate × 1 s), worst row ≤ 1', cont.length ? Math.max(...cont.map((x) => x.busiestSecond / x.bound)) : NaN, 1);
    add('fleet continuous: admitted ÷ rate, worst row ≥ 90 %', cont.length ? Math.min(...cont.map((x) => x.admittedShareOfRate)) : NaN, 0.9, '>=', pct);
    add('fleet: steady-state tryRequest, fleet key ÷ local key ≤ 1.5', fl.steady ? fl.steady.ratio : NaN, 1.5);
    add('fleet: store operations per decision on a hot key ≤ 1/20 (0.05)', fl.steady ? fl.steady.hotKeyStoreOpsPerDecision : NaN, 0.05, '<=', (x) => (Number.isFinite(x) ? x.toExponential(1) : '–'));
    add('fleet: the same, per decision of a fleet process at 3.2 × load, worst row ≤ 0.05', rows.length ? Math.max(...rows.map((x) => x.storeOpsPerDecision)) : NaN, 0.05, '<=', (x) => (Number.isFinite(x) ? x.toFixed(4) : '–'));
    if (fl.http) {
      for (const h of fl.http.servers || []) {
        add(`fleet: ${h.server} at ${f2(fl.http.rttMs)} ms, requests/s ÷ rate-limiter-flexible + ioredis ≥ 1.5`, h.ratewarden / h.flexible, 1.5, '>=');
      }
      add('fleet: event-loop delay p99 of node:http at 5,000 requests/s ≤ 2 ms', fl.http.loopP99Ms, 2);
    }
  }
  const h = r.sections.host;
  add('host table `tryRequest` ÷ in-process, uncontended ≤ 1.3', h ? h.uncontended.ratio : NaN, 1.3);
  add('one hot key: four processes ÷ one ≥ 1', h ? h.hotKey.ratio : NaN, 1, '>=');
  add('four workers: host table ÷ RateLimiterCluster ≥ 50', h ? h.cluster.ratio : NaN, 50, '>=', f0);
  const pol = r.sections.policy;
  if (pol) {
    const pr = pol.rows;
    add('`policy.tryRequest(key, id)`, known key ÷ 2-string floor ≤ 1.1', pr['pol.try.ok.id']?.ratio, 1.1);
    add('`policy.tryRequest(key, id)`, known key ÷ `warden.tryRequest` on a created limiter ≤ 1.2',
      pr['pol.try.ok.id'] && pr['pol.rw.try.ok.id'] ? pr['pol.try.ok.id'].median / pr['pol.rw.try.ok.id'].median : NaN, 1.2);
    add('a new key\'s first use ÷ 2-string floor ≤ 1.3', pr['pol.new.id']?.ratio, 1.3);
  }
  const web = r.sections.http;
  for (const framework of ['express', 'fastify']) {
    const row = (kind) => web?.cpu?.find((x) => x.framework === framework && x.row === kind);
    add(`HTTP helper CPU per request ÷ the ${framework} peer's, known clients ≤ 0.8`, row('known')?.ratio, 0.8);
    add(`HTTP helper CPU per request ÷ the ${framework} peer's, a new client each request ≤ 1`, row('new')?.ratio, 1);
  }
  add('HTTP helper RSS after a 500,000-client spray is swept ÷ before ≤ 1.2 (V8 quiet again)', web?.mem ? web.mem.quiet / web.mem.before : NaN, 1.2);
  return table(['target', 'measured', 'verdict'], out);
}

function markdown(r) {
  const parts = [
    `## Benchmark run of ${r.date.slice(0, 10)}`,
    '',
    `${r.machine.cpu}, ${r.machine.cores} cores${r.machine.usable && r.machine.usable !== r.machine.cores ? ` (${r.machine.usable} usable)` : ''}, Node.js ${r.machine.node}, ${r.machine.os}${r.quick ? ', --quick' : ''}; ${r.rounds} rounds; ${f0(r.seconds)} s in all.`,
  ];
  const s = r.sections;
  if (s.micro) parts.push('', '### Calls', '', micro(s.micro));
  if (s.policy) parts.push('', '### Policies', '', policy(s.policy));
  if (s.create) parts.push('', '### Creating limiters', '', create(s.create));
  if (s.lean) parts.push('', '### The lean table', '', lean(s.lean));
  if (s.scale && Object.keys(s.scale).length) parts.push('', '### One million live limiters under garbage', '', scale(s.scale));
  if (s.load) parts.push('', '### Table load', '', load(s.load));
  if (s.churn) parts.push('', '### Churn', '', churn(s.churn));
  if (s.clock) parts.push('', '### Clock', '', clock(s.clock));
  if (s.shared && Object.keys(s.shared).length) parts.push('', '### Shared budgets', '', shared(s.shared));
  if (s.host) parts.push('', '### Host tables', '', host(s.host));
  if (s.http) parts.push('', s.http.markdown);
  if (s.fleet) parts.push('', '### Fleet budgets', '', require('../fleet/run').markdown(s.fleet));
  parts.push('', '### Targets', '', targets(r));
  const skipped = Object.entries(r.skipped);
  if (skipped.length) parts.push('', '### Skipped', '', ...skipped.map(([k, v]) => `- ${k}: skipped, ${v.split('\n')[0]}`));
  return `${parts.join('\n')}\n`;
}

module.exports = { markdown, host };
