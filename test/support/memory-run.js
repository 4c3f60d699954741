'use strict';
// Creates, uses and drops RateWarden instances, collecting garbage as it goes,
// and prints resident memory before and after as JSON. Run with --expose-gc.
// Used by memory.test.js and, under valgrind, by scripts/valgrind.sh.
//   node --expose-gc memory-run.js [--instances N] [--warmup N] [--servers]
// --servers starts a Redis and a NATS server of its own (when installed) and
// gives every tenth instance a storage on one of them. --timeout-ms N sets
// the connect and request time limit of those storages (memcheck is slow).
const path = require('node:path');
const { setImmediate: tick } = require('node:timers/promises');
const { RateWarden } = require(path.join(__dirname, '..', '..'));

const argv = process.argv.slice(2);
const flag = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : dflt;
};
const instances = flag('--instances', 1000);
const warmup = flag('--warmup', 100);
const withServers = argv.includes('--servers');
const timeoutMs = flag('--timeout-ms', 0);
let redisPort = 0;
let natsPort = 0;

if (typeof global.gc !== 'function') {
  console.error('run with --expose-gc');
  process.exit(2);
}

// Every kind of state an instance owns: entries with keys and shared keys, a
// grown table, both lists, and a storage connection when a server is given.
function useOne(i) {
  const options = { bucketCount: 1024 };
  if (redisPort && i % 10 === 0) options.redis = { host: '127.0.0.1', port: redisPort, timeoutMs: timeoutMs || 2000 };
  if (natsPort && i % 10 === 5) {
    options.nats = { servers: `nats://127.0.0.1:${natsPort}`, ...(timeoutMs ? { timeoutMs } : {}) };
  }
  const rw = new RateWarden(options);
  for (let k = 0; k < 1100; k++) rw.createLimiter(`key-${i}-${k}-${'x'.repeat(k % 40)}`, 5, 1000, k % 2 === 0, 10, 3, k % 50 ? '' : `shared-${k}`);
  for (let k = 0; k < 200; k += 3) rw.removeLimiter(`key-${i}-${k}-${'x'.repeat(k % 40)}`);
  rw.createLimiter(`late-${i}`, 5, 1000);
  for (let k = 0; k < 50; k++) rw.tryRequest(`key-${i}-${k}-${'x'.repeat(k % 40)}`, k % 7 ? '' : `id-${k}`);
  rw.addToWhitelist(`white-${i}`);
  rw.addToBlacklist(`black-${i}`);
  rw.removeFromWhitelist(`white-${i}`);
  rw.addPenalty(`key-${i}-1-x`, 2);
  rw.getRateLimitInfo(`key-${i}-1-x`);
  rw.getStats();
  // The HTTP helper's decider holds the instance and its array until it is collected itself.
  const out = new Float64Array(new ArrayBuffer(128));
  out.set([5, 1000, 1, 10, 3], 8);
  const decide = rw[Symbol.for('ratewarden.decider')](out);
  for (let k = 0; k < 20; k++) decide(`key-${i}-${k}-${'x'.repeat(k % 40)}`, k % 7 ? '' : `id-${k}`, 1 + (k % 3));
  for (let k = 0; k < 20; k++) decide(`made-${i}-${k}-${'y'.repeat(k % 40)}`, '', 1, k % 10 ? '' : `shared-made-${k}`);
  // A policy: keys made on first use (long ones out of line), dropped at rest
  // by a 1 ms window or evicted past maxKeys, refunded, penalised, forgotten.
  // With a store every decision is a round trip, so those instances keep a
  // tenth of the keys: the same key lengths, drops and evictions.
  const shared = options.redis !== undefined || options.nats !== undefined;
  const policyKeys = shared ? 40 : 400;
  const p = rw.policy('p', { maxTokens: 5, refillTimeMs: 1, maxPenalty: 3, maxKeys: policyKeys * 3 / 4, penaltyDecayMs: 1, distributed: shared });
  for (let k = 0; k < policyKeys; k++) p.tryRequest(`pol-${i}-${k}-${'z'.repeat(k % 40)}`, k % 7 ? '' : `id-${k}`, shared ? 1 : 1 + (k % 2));
  p.tryRequestWithInfo(`pol-${i}-1-z`);
  p.refund(`pol-${i}-1-z`);
  p.addPenalty(`pol-${i}-new`, 2);
  p.forget(`pol-${i}-2-zz`);
  p.getRateLimitInfo(`pol-${i}-3-zzz`);
  p.getTokens(`pol-${i}-never`);
  // A failed construction must free what it built, too.
  try { new RateWarden({ bucketCount: 10 }); } catch { /* expected */ }
}

async function collect() {
  // Finalizers run after the collection, from the event loop.
  for (let i = 0; i < 4; i++) {
    global.gc();
    await tick();
  }
}

const rssMb = () => process.memoryUsage().rss / 2 ** 20;

(async () => {
  const servers = [];
  if (withServers) {
    const { startRedis, startNats, which } = require('./servers');
    if (which('redis-server')) servers.push(await startRedis());
    if (which('nats-server')) servers.push(await startNats());
    for (const s of servers) {
      if (s.name === 'redis-server') redisPort = s.port;
      else natsPort = s.port;
    }
  }
  try {
    await run();
  } finally {
    for (const s of servers) await s.cleanup();
  }
})();

async function run() {
  for (let i = 0; i < warmup; i++) {
    useOne(i);
    if (i % 25 === 0) await collect();
  }
  await collect();
  const before = rssMb();
  for (let i = 0; i < instances; i++) {
    useOne(i);
    if (i % 25 === 0) await collect();
  }
  await collect();
  const after = rssMb();
  process.stdout.write(`${JSON.stringify({ instances, redisPort, natsPort, beforeMb: +before.toFixed(1), afterMb: +after.toFixed(1) })}\n`);
}
