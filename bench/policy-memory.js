'use strict';
// Memory of policies, each figure in a fresh process (node --expose-gc):
//   - the resident memory per key held, at 1,000,000 keys of one policy;
//   - 1,000,000 one-time keys of a 100 ms policy: RSS before them, right after
//     them, and once they are at rest and later requests have forgotten them
//     (the table shrinks back); target: within 5 % of before; the same with
//     keys of an IPv6 address's length, which the table keeps out of line;
//   - the HTTP helper over 300,000 one-time clients, once their window has
//     passed and later requests have forgotten them: V8's heap after a gc()
//     against before (target: at most 5 MB above), and RSS at once against
//     before (target: at most 1.2x), without waiting for V8's memory reducer.
//
// Every figure is the process's raw RSS (process.memoryUsage().rss), and its
// keys are made from bytes, as a server's are (keyMaker below).
//
//   node bench/policy-memory.js [--json]
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const MB = 2 ** 20;
const mb = (b) => (b / MB).toFixed(1);

// ---- the measurements, run in a child -------------------------------------

// Keys made from bytes, as a server's parser makes a header or an address
// into a fresh string on each request: `prefix` and then `n` in decimal,
// written into a buffer and read out as a new string. Not `${prefix}${n}`:
// that goes through V8's number-to-string cache, which keeps the last few
// thousand such strings alive across scavenges, and over a million distinct
// numbers their survival grows V8's young generation to its largest (14 MB
// more RSS here) although nothing holds them. A server's keys never come
// from that cache. `keyMakingAlone` measures both ways without the add-on.
function keyMaker(prefix) {
  const bytes = Buffer.alloc(prefix.length + 16);
  const start = bytes.write(prefix, 0, 'latin1');
  return (n) => {
    let digits = 1;
    for (let m = n; m >= 10; m = Math.floor(m / 10)) digits++;
    let at = start + digits;
    for (let m = n; at > start; m = Math.floor(m / 10)) bytes[--at] = 48 + (m % 10);
    return bytes.latin1Slice(0, start + digits);
  };
}

function settle() {
  for (let i = 0; i < 4; i++) global.gc();
}

function usage() {
  const u = process.memoryUsage();
  return { rss: u.rss, heap: u.heapTotal, used: u.heapUsed, external: u.external };
}

// Decisions on one key, so that the table finishes a running rebuild (each
// call moves its share) and a walk forgets what is at rest.
function quietTraffic(policy, calls) {
  for (let i = 0; i < calls; i++) policy.tryRequest('steady');
}

// A process in its steady state before the figures: 1,000 keys at work,
// their names made afresh by each request as a server's are, which also
// grows V8's young generation to what such traffic keeps it at.
function warm(policy) {
  const key = keyMaker('warm:');
  for (let i = 0; i < 300_000; i++) policy.tryRequest(key(i % 1000));
}

function perKey() {
  const { RateWarden } = require('..');
  const KEYS = 1_000_000;
  const warden = new RateWarden();
  const policy = warden.policy('held', { maxTokens: 100, refillTimeMs: 3_600_000 });
  warm(policy);
  settle();
  const before = usage();
  const key = keyMaker('user:');
  for (let i = 0; i < KEYS; i++) policy.tryRequest(key(i));
  quietTraffic(policy, 300_000);
  settle();
  const after = usage();
  const native = after.rss - before.rss - (after.heap - before.heap);
  return {
    keys: KEYS,
    held: policy.size,
    rssPerKey: (after.rss - before.rss) / KEYS,
    nativePerKey: native / KEYS,
    before, after,
  };
}

// One spray of `keys` one-time keys, their window passing, and later
// decisions on one key until they are forgotten and the table is back.
function sprayAndForget(policy, keys, round, long) {
  const key = keyMaker(long ? `one-time:${round}:2001:db8:85a3::8a2e:370:` : `one-time:${round}:`);
  for (let i = 0; i < keys; i++) policy.tryRequest(key(i));
  const peak = usage();
  const heldAfterSpray = policy.size;
  const wait = Date.now() + 150;
  while (Date.now() < wait) { /* the window passes */ }
  let calls = 0;
  while (policy.size > 1 && calls < 2_000_000) { policy.tryRequest('steady'); calls++; }
  // The table shrinks a step at a time: give it the calls to get there.
  quietTraffic(policy, 600_000);
  return { peak, heldAfterSpray, calls };
}

// `long`: keys of 36 to 42 bytes, an IPv6 address's length, which the table
// keeps out of line; else of 12 to 18 bytes, kept in the slot.
function oneTime(long) {
  const { RateWarden } = require('..');
  const KEYS = 1_000_000;
  const warden = new RateWarden();
  const policy = warden.policy('spray', { maxTokens: 10, refillTimeMs: 100 });
  warm(policy);
  quietTraffic(policy, 100_000);
  settle();
  const cold = usage();
  // The figure is taken over a second spray, as a server meets them, with
  // the first one's (against the process's start) as well.
  sprayAndForget(policy, KEYS, 1, long);
  settle();
  const before = usage();
  const second = sprayAndForget(policy, KEYS, 2, long);
  settle();
  const after = usage();
  return {
    keys: KEYS, heldAfterSpray: second.heldAfterSpray, callsToForget: second.calls, held: policy.size,
    cold, before, peak: second.peak, after, ratio: after.rss / before.rss, firstRatio: before.rss / cold.rss,
    nativeRatio: (after.rss - (after.heap - before.heap)) / before.rss,
    firstNativeRatio: (before.rss - (before.heap - cold.heap)) / cold.rss,
  };
}

function httpSpray() {
  const { RateWarden } = require('..');
  const { rateLimit } = require('../lib/http');
  const CLIENTS = 300_000;
  const WINDOW_MS = 1000;
  const gate = rateLimit(new RateWarden(), { name: 'api', maxTokens: 100, refillTimeMs: WINDOW_MS, maxClients: 1_000_000 });
  const req = { headers: {}, socket: { remoteAddress: '' } };
  const ip = (n) => `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
  const steady = (calls) => {
    for (let n = 0; n < calls; n++) { req.socket.remoteAddress = ip(n % 1000); gate.decide(req); }
  };
  // A server in its steady state: 1,000 clients at work.
  steady(300_000);
  settle();
  const before = usage();
  for (let n = 0; n < CLIENTS; n++) { req.socket.remoteAddress = ip(n + 1000); gate.decide(req); }
  const sprayed = usage();
  const heldAfterSpray = gate.size;
  // Their window passes; the steady clients go on, and their requests forget the spray.
  const wait = Date.now() + WINDOW_MS + 100;
  while (Date.now() < wait) steady(1000);
  let calls = 0;
  while (gate.size > 1000 && calls < 2_000_000) { steady(1000); calls += 1000; }
  steady(600_000);
  const atOnce = usage();
  settle();
  const afterGc = usage();
  return {
    clients: CLIENTS, heldAfterSpray, held: gate.size, callsToForget: calls, before, sprayed, atOnce, afterGc,
    heapAbove: afterGc.heap - before.heap, rssRatio: atOnce.rss / before.rss,
  };
}

// The bench's own key making with no add-on at all: after the same warm-up
// as the per-key figure (300,000 keys of 1,000 names), 1,000,000 keys made,
// each read once (its length), both ways. What RSS and V8's heap grow by here
// is the key making's, not the add-on's.
function keyMakingAlone(byTemplate) {
  const KEYS = 1_000_000;
  const key = byTemplate ? (n) => `user:${n}` : keyMaker('user:');
  let sink = 0;
  const run = (n) => { for (let i = 0; i < n; i++) sink += key(i).length; };
  for (let i = 0; i < 300_000; i++) sink += key(i % 1000).length;
  settle();
  const before = usage();
  run(KEYS);
  settle();
  const after = usage();
  return { keys: KEYS, sink, rssGrowth: after.rss - before.rss, heapGrowth: after.heap - before.heap };
}

const MEASURES = {
  perKey, httpSpray,
  oneTime: () => oneTime(false),
  oneTimeLong: () => oneTime(true),
  keysFromBytes: () => keyMakingAlone(false),
  keysByTemplate: () => keyMakingAlone(true),
};

// ---- the runner ------------------------------------------------------------

function inChild(name) {
  const r = spawnSync(process.execPath, ['--expose-gc', __filename, `--child=${name}`], { encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) throw new Error(`${name}: ${r.stderr || r.status}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function main() {
  const childArg = process.argv.find((a) => a.startsWith('--child='));
  if (childArg) {
    console.log(JSON.stringify(MEASURES[childArg.slice(8)]()));
    return;
  }
  const k = inChild('perKey');
  const o = inChild('oneTime');
  const l = inChild('oneTimeLong');
  const h = inChild('httpSpray');
  const bytesAlone = inChild('keysFromBytes');
  const templateAlone = inChild('keysByTemplate');
  const json = { perKey: k, oneTime: o, oneTimeLong: l, httpSpray: h, keysFromBytes: bytesAlone, keysByTemplate: templateAlone };
  if (process.argv.includes('--json')) {
    console.log(JSON.stringify(json));
    return;
  }
  const lines = [
    '### Policy memory (bench/policy-memory.js)',
    '',
    '| measure | figure | target |',
    '|---|---|---|',
    `| memory per key held, ${k.keys.toLocaleString('en')} keys: RSS ÷ keys (less V8's heap change) | ${k.rssPerKey.toFixed(0)} B (${k.nativePerKey.toFixed(0)} B) | ≤ 140 B |`,
    `| ${o.keys.toLocaleString('en')} one-time keys of a 100 ms policy, at rest and forgotten: RSS after ÷ before | ${mb(o.after.rss)} ÷ ${mb(o.before.rss)} MB = ${o.ratio.toFixed(3)}; less the growth of V8's heap, ${o.nativeRatio.toFixed(3)} (peak ${mb(o.peak.rss)} MB; ${o.heldAfterSpray.toLocaleString('en')} held after the spray, ${o.held} after ${o.callsToForget.toLocaleString('en')} calls) | within 5 % |`,
    `| (the first such spray of the process, against its start: ${o.firstRatio.toFixed(3)}; less the growth of V8's heap, ${o.firstNativeRatio.toFixed(3)}) | | |`,
    `| the same with keys of 36–42 bytes (an IPv6 address's length, kept out of line): RSS after ÷ before | ${mb(l.after.rss)} ÷ ${mb(l.before.rss)} MB = ${l.ratio.toFixed(3)}; first spray ${l.firstRatio.toFixed(3)} (peak ${mb(l.peak.rss)} MB; ${l.heldAfterSpray.toLocaleString('en')} held after the spray, ${l.held} after ${l.callsToForget.toLocaleString('en')} calls) | (within 5 %) |`,
    `| HTTP, ${h.clients.toLocaleString('en')} one-time clients of a 1 s window, forgotten by later requests: V8 heap after gc() − before | ${mb(h.heapAbove)} MB | ≤ 5 MB |`,
    `| HTTP, the same: RSS at once (no wait for V8's memory reducer) ÷ before | ${mb(h.atOnce.rss)} ÷ ${mb(h.before.rss)} MB = ${h.rssRatio.toFixed(2)} (right after the spray ${mb(h.sprayed.rss)} MB, ${h.heldAfterSpray.toLocaleString('en')} held; ${h.held} held after ${h.callsToForget.toLocaleString('en')} more requests) | ≤ 1.2 |`,
    '',
    `Keys are made from bytes, as a server's parser makes them (a buffer read out as a fresh string), not as \`user:\${n}\`, whose number-to-string cache grows V8's young generation. The key making alone, ${bytesAlone.keys.toLocaleString('en')} keys, no add-on: from bytes, RSS +${mb(bytesAlone.rssGrowth)} MB, V8's heap +${mb(bytesAlone.heapGrowth)} MB; as \`user:\${n}\`, RSS +${mb(templateAlone.rssGrowth)} MB, V8's heap +${mb(templateAlone.heapGrowth)} MB.`,
    `V8's heap (MB) before / after, per-key run: ${mb(k.before.heap)} / ${mb(k.after.heap)}; one-time run: ${mb(o.cold.heap)} / ${mb(o.before.heap)} / ${mb(o.after.heap)}; add-on external: ${mb(o.before.external)} / ${mb(o.after.external)}.`,
  ];
  console.log(lines.join('\n'));
}

main();
