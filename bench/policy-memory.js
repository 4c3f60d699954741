'use strict';
// Memory of policies, each figure in a fresh process (node --expose-gc):
//   - the resident memory per key held, at 1,000,000 keys of one policy;
//   - 1,000,000 one-time keys of a 100 ms policy: RSS before them, right after
//     them, and once they are at rest and later requests have forgotten them
//     (the table shrinks back); target: within 5 % of before;
//   - the HTTP helper over 300,000 one-time clients: V8's heap after a gc()
//     against before (target: at most 5 MB above), and RSS right after the
//     spray against before (target: at most 1.2x), without waiting for V8's
//     memory reducer.
//
//   node bench/policy-memory.js [--json]
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const MB = 2 ** 20;
const mb = (b) => (b / MB).toFixed(1);

// ---- the measurements, run in a child -------------------------------------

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

function perKey() {
  const { RateWarden } = require('..');
  const KEYS = 1_000_000;
  const warden = new RateWarden();
  const policy = warden.policy('held', { maxTokens: 100, refillTimeMs: 3_600_000 });
  quietTraffic(policy, 1000);
  settle();
  const before = usage();
  for (let i = 0; i < KEYS; i++) policy.tryRequest(`user:${i}`);
  quietTraffic(policy, 300_000);
  settle();
  const after = usage();
  const native = after.rss - before.rss - (after.heap - before.heap);
  return {
    keys: policy.size,
    rssPerKey: (after.rss - before.rss) / KEYS,
    nativePerKey: native / KEYS,
    before, after,
  };
}

function oneTime() {
  const { RateWarden } = require('..');
  const KEYS = 1_000_000;
  const warden = new RateWarden();
  const policy = warden.policy('spray', { maxTokens: 10, refillTimeMs: 100 });
  quietTraffic(policy, 100_000);
  settle();
  const before = usage();
  for (let i = 0; i < KEYS; i++) policy.tryRequest(`one-time:${i}`);
  const peak = usage();
  const heldAfterSpray = policy.size;
  const wait = Date.now() + 150;
  while (Date.now() < wait) { /* the window passes */ }
  let calls = 0;
  while (policy.size > 1 && calls < 2_000_000) { policy.tryRequest('steady'); calls++; }
  // The table shrinks a step at a time: give it the calls to get there.
  quietTraffic(policy, 600_000);
  settle();
  const after = usage();
  return { keys: KEYS, heldAfterSpray, callsToForget: calls, held: policy.size, before, peak, after, ratio: after.rss / before.rss };
}

function httpSpray() {
  const { RateWarden } = require('..');
  const { rateLimit } = require('../lib/http');
  const CLIENTS = 300_000;
  const gate = rateLimit(new RateWarden(), { name: 'api', maxTokens: 100, refillTimeMs: 60_000, maxClients: 1_000_000 });
  const req = { headers: {}, socket: { remoteAddress: '' } };
  const ip = (n) => `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
  // A server in its steady state: 1,000 clients at work.
  for (let n = 0; n < 300_000; n++) { req.socket.remoteAddress = ip(n % 1000); gate.decide(req); }
  settle();
  const before = usage();
  for (let n = 0; n < CLIENTS; n++) { req.socket.remoteAddress = ip(n + 1000); gate.decide(req); }
  const atOnce = usage();
  settle();
  const afterGc = usage();
  return { clients: CLIENTS, held: gate.size, before, atOnce, afterGc, heapAbove: afterGc.heap - before.heap, rssRatio: atOnce.rss / before.rss };
}

const MEASURES = { perKey, oneTime, httpSpray };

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
  const h = inChild('httpSpray');
  const json = { perKey: k, oneTime: o, httpSpray: h };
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
    `| ${o.keys.toLocaleString('en')} one-time keys of a 100 ms policy, at rest and forgotten: RSS after ÷ before | ${mb(o.after.rss)} ÷ ${mb(o.before.rss)} MB = ${o.ratio.toFixed(3)} (peak ${mb(o.peak.rss)} MB; ${o.heldAfterSpray.toLocaleString('en')} held after the spray, ${o.held} after ${o.callsToForget.toLocaleString('en')} calls) | within 5 % |`,
    `| HTTP, ${h.clients.toLocaleString('en')} one-time clients: V8 heap after gc() − before | ${mb(h.heapAbove)} MB | ≤ 5 MB |`,
    `| HTTP, the same spray: RSS at once ÷ before | ${mb(h.atOnce.rss)} ÷ ${mb(h.before.rss)} MB = ${h.rssRatio.toFixed(2)} | ≤ 1.2 |`,
  ];
  console.log(lines.join('\n'));
}

main();
