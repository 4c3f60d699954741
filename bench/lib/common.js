'use strict';
// Helpers shared by the runner and the trials: one key pool for every
// driver, a sampler that times loops of calls, and order statistics.

const KEY_PREFIX = 'user:';

// A small deterministic generator (mulberry32), so that every driver and every
// process walks the same keys in the same order.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Keys of up to 12 bytes ("user:999999"): short enough for V8 to keep them
// as flat strings, and within the 15 bytes that std::string stores inline.
function makeKeys(count, prefix = KEY_PREFIX) {
  const keys = new Array(count);
  for (let i = 0; i < count; i++) keys[i] = prefix + i;
  return keys;
}

// makeKeys, as a parser hands strings over: flat. A key built by
// concatenation is a rope once it passes 12 characters, and the first native
// read of a rope flattens it (an allocation and a copy), which would put the
// key's building inside the timed part of a row that meets each key once.
function flatKeys(count, prefix = KEY_PREFIX) {
  const keys = [];
  // In pieces, so that the ropes and the text between are never all alive at once.
  for (let start = 0; start < count; start += 65536) {
    const piece = [];
    for (let i = start; i < Math.min(count, start + 65536); i++) piece.push(prefix + i);
    for (const k of JSON.parse(JSON.stringify(piece))) keys.push(k);
  }
  return keys;
}

// Caller identifiers as a server would see them: dotted addresses.
function makeIdentifiers(count) {
  const ids = new Array(count);
  for (let i = 0; i < count; i++) ids[i] = `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
  return ids;
}

// A random walk over `count` keys, `length` steps long (a power of two, so
// that a loop can wrap it with a mask).
function makeOrder(count, length, seed = 42) {
  const next = rng(seed);
  const order = new Uint32Array(length);
  for (let i = 0; i < length; i++) order[i] = Math.floor(next() * count);
  return order;
}

function nextPow2(n) {
  let p = 1;
  while (p < n) p *= 2;
  return p;
}

// Builds a fresh loop function for one row. Each row gets its own code, so
// that V8 sees one receiver and one method at every call site, as it would in
// a server that calls one limiter from one place.
function makeLoop(callExpr, { negate = false } = {}) {
  const test = negate ? `!(${callExpr})` : `(${callExpr})`;
  const src = `
    return function loop(n, start) {
      const mask = order.length - 1;
      let ok = 0;
      for (let i = 0; i < n; i++) {
        const j = order[(start + i) & mask];
        if (${test}) ok++;
      }
      return ok;
    };`;
  // eslint-disable-next-line no-new-func
  return (target, keys, ids, order) => new Function('target', 'keys', 'ids', 'order', src)(target, keys, ids, order);
}

const now = () => process.hrtime.bigint();

// Runs `loop` until it is optimised, then picks a call count per sample that
// takes about `sampleMs`.
function calibrate(loop, { warmupMs = 120, sampleMs = 10 } = {}) {
  let calls = 0;
  let n = 256;
  const t0 = now();
  let elapsed = 0;
  let offset = 0;
  while (elapsed < warmupMs * 1e6) {
    loop(n, offset);
    offset += n;
    calls += n;
    elapsed = Number(now() - t0);
    if (n < 65536) n *= 2;
  }
  const perCall = elapsed / calls;
  return { perSample: Math.max(1000, Math.round((sampleMs * 1e6) / perCall)), offset };
}

// One sample: ns per call over `n` calls. `expected` checks the row measures
// what it says (every call admitted, or every call refused).
function sample(loop, n, offset, expected) {
  const t0 = now();
  const ok = loop(n, offset);
  const t1 = now();
  if (expected === 'all' && ok !== n) throw new Error(`expected ${n} admissions, got ${ok}`);
  if (expected === 'none' && ok !== 0) throw new Error(`expected no admissions, got ${ok}`);
  return Number(t1 - t0) / n;
}

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const pos = (sorted.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

function summary(values) {
  const s = Float64Array.from(values).sort();
  return {
    n: s.length,
    median: quantile(s, 0.5),
    p25: quantile(s, 0.25),
    p75: quantile(s, 0.75),
    p99: quantile(s, 0.99),
    min: s[0],
    max: s[s.length - 1],
  };
}

function gc() {
  if (typeof global.gc !== 'function') throw new Error('run the trial with --expose-gc');
  global.gc();
  global.gc();
}

module.exports = {
  rng, makeKeys, flatKeys, makeIdentifiers, makeOrder, nextPow2, makeLoop, calibrate, sample, quantile, summary, gc, now,
};
