#!/usr/bin/env node
'use strict';
// Host tables: what a shared-memory decision costs next to an in-process one,
// and while another process creates and removes limiters on the same table,
// how one hot key holds up under four processes, and how it compares with a
// cluster-wide store that passes each decision to the primary over IPC
// (rate-limiter-flexible's RateLimiterCluster).
//
//   node bench/host.js [--quick] [--json]
// `npm run bench` runs it as its `host` section.
const cluster = require('node:cluster');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { RateWarden } = require('..');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const json = args.includes('--json');
const SPAN_MS = quick ? 400 : 1500;
const ROUNDS = quick ? 3 : 7;
const PLENTY = 2 ** 50;  // tokens no run spends

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const tableName = (what) => `rwbench-${what}-${process.pid}`;

// Decisions in `spanMs` of one key on the table `name`, in this process.
function hammer(name, key, spanMs) {
  const warden = new RateWarden({ sharedMemory: { name } });
  warden.createLimiter(key, PLENTY, 3600e3);
  let n = 0;
  const end = process.hrtime.bigint() + BigInt(spanMs) * 1000000n;
  while (process.hrtime.bigint() < end) {
    for (let i = 0; i < 256; i++) warden.tryRequest(key);
    n += 256;
  }
  warden.close();
  return n;
}

// ns per tryRequest over `keys` for a host and an in-process warden, in
// rounds that alternate which goes first; the ratio is the median of the
// rounds' own ratios, so that a burst of load on the machine, which slows
// both sides of one round, moves it little.
function perCall(host, local, keys, rounds, calls) {
  const time = (w) => {
    const t0 = process.hrtime.bigint();
    for (let c = 0; c < calls; c++) w.tryRequest(keys[c % keys.length]);
    return Number(process.hrtime.bigint() - t0) / calls;
  };
  const hostNs = [];
  const localNs = [];
  const ratios = [];
  for (let r = 0; r <= rounds; r++) {
    let h, l;
    if (r % 2 === 0) {
      h = time(host);
      l = time(local);
    } else {
      l = time(local);
      h = time(host);
    }
    if (r === 0) continue;  // the first round warms up
    hostNs.push(h);
    localNs.push(l);
    ratios.push(h / l);
  }
  return { hostNs: median(hostNs), localNs: median(localNs), ratio: median(ratios), worstRatio: Math.max(...ratios) };
}

function uncontended() {
  const keys = Array.from({ length: 10000 }, (_, i) => `client:${i}:${(i * 2654435761) % 1e9}`);
  const name = tableName('keys');
  // The same geometry on both sides: 16,384 slots holding these 10,000 keys
  // (61 % full), since a host table made for 10,000 limiters gets the slot
  // count that an in-process table of 16,384 buckets starts with. They then
  // differ only in how a decision is made.
  const host = new RateWarden({ sharedMemory: { name, bucketCount: keys.length } });
  const local = new RateWarden({ bucketCount: 16384 });
  for (const k of keys) {
    host.createLimiter(k, PLENTY, 3600e3);
    local.createLimiter(k, PLENTY, 3600e3);
  }
  const result = perCall(host, local, keys, quick ? 7 : 21, quick ? 50000 : 100000);
  host.close();
  RateWarden.unlinkSharedMemory(name);
  return result;
}

// The same for a policy's keys (made by their first use): known keys, and
// first uses, each in rounds that alternate which side goes first, on fresh
// keys each round. A host table's first use takes the table's lock.
function policies() {
  const keys = Array.from({ length: 10000 }, (_, i) => `client:${i}:${(i * 2654435761) % 1e9}`);
  const name = tableName('policy');
  const rounds = quick ? 5 : 11;
  const fresh = 2000;
  const host = new RateWarden({ sharedMemory: { name, bucketCount: keys.length + (rounds + 1) * fresh } });
  const local = new RateWarden({ bucketCount: 16384 });
  const options = { maxTokens: PLENTY, refillTimeMs: 3600e3 };
  const [hp, lp] = [host.policy('bench', options), local.policy('bench', options)];
  for (const k of keys) {
    hp.tryRequest(k);
    lp.tryRequest(k);
  }
  const known = perCall(hp, lp, keys, quick ? 7 : 21, quick ? 50000 : 100000);
  const firstUse = (p, tag) => {
    const made = Array.from({ length: fresh }, (_, i) => `${tag}:${i}`);
    const t0 = process.hrtime.bigint();
    for (const k of made) p.tryRequest(k);
    return Number(process.hrtime.bigint() - t0) / fresh;
  };
  const ratios = [];
  const hostNs = [];
  const localNs = [];
  for (let r = 0; r < rounds; r++) {
    const [h, l] = r % 2 === 0 ? [firstUse(hp, `h${r}`), firstUse(lp, `l${r}`)] : [firstUse(lp, `l${r}`), firstUse(hp, `h${r}`)].reverse();
    hostNs.push(h);
    localNs.push(l);
    ratios.push(h / l);
  }
  host.close();
  RateWarden.unlinkSharedMemory(name);
  return { known, firstUse: { hostNs: median(hostNs), localNs: median(localNs), ratio: median(ratios) } };
}

// ns per tryRequest on 1,000 keys of a host table while another process
// creates and removes limiters on the same table, ÷ the same while that
// process does the same work on a table of its own (so that what it takes of
// the CPU and the caches counts on both sides): structural changes elsewhere
// should not slow a decision.
async function underChurn() {
  const name = tableName('churn');
  const keys = Array.from({ length: 1000 }, (_, i) => `client:${i}`);
  const warden = new RateWarden({ sharedMemory: { name, bucketCount: 4096 } });
  for (const k of keys) warden.createLimiter(k, PLENTY, 3600e3);
  const calls = quick ? 200000 : 500000;
  const time = () => {
    const t0 = process.hrtime.bigint();
    for (let c = 0; c < calls; c++) warden.tryRequest(keys[c % keys.length]);
    return Number(process.hrtime.bigint() - t0) / calls;
  };
  // One churning process at a time, on the shared table or on its own.
  const during = async (table) => {
    const churner = spawn(process.execPath, [__filename, '--churn', table], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      churner.stdout.once('data', resolve);
      churner.once('exit', (code) => reject(new Error(`churner exit ${code}`)));
    });
    const ns = [time(), time(), time()];
    churner.removeAllListeners('exit');
    const exited = new Promise((resolve) => churner.once('exit', resolve));
    churner.kill();
    await exited;
    return median(ns);
  };
  time();
  const shared = [];
  const own = [];
  for (let r = 0; r < (quick ? 2 : 4); r++) {
    own.push(await during(''));
    shared.push(await during(name));
  }
  warden.close();
  RateWarden.unlinkSharedMemory(name);
  return { sharedChurnNs: median(shared), ownChurnNs: median(own), ratio: median(shared) / median(own) };
}

// Creates and removes limiters on table `name` (an in-process table for '')
// until it is stopped, or for a minute at most should the bench die first.
function churn(name) {
  const warden = name === '' ? new RateWarden({ bucketCount: 8192 }) : new RateWarden({ sharedMemory: { name } });
  process.stdout.write('ready\n');
  const end = Date.now() + 60e3;
  for (let i = 0; i % 1000 !== 0 || Date.now() < end; i++) {
    const key = `churn:${i % 500}`;
    warden.createLimiter(key, 10, 1000);
    warden.removeLimiter(key);
  }
}

// Starts `count` copies of this script on one job and sums what they count.
function children(count, job) {
  return Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [__filename, '--child', JSON.stringify(job)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.once('exit', (code) => (code === 0 ? resolve(Number(out)) : reject(new Error(`child exit ${code}`))));
  }))).then((ns) => ns.reduce((a, b) => a + b, 0));
}

async function hotKey() {
  const name = tableName('hot');
  const keep = new RateWarden({ sharedMemory: { name, bucketCount: 64 } });
  const alone = [];
  const together = [];
  for (let r = 0; r < Math.max(3, ROUNDS >> 1); r++) {
    alone.push((await children(1, { name, spanMs: SPAN_MS })) / SPAN_MS * 1000);
    together.push((await children(4, { name, spanMs: SPAN_MS })) / SPAN_MS * 1000);
  }
  keep.close();
  RateWarden.unlinkSharedMemory(name);
  const a = median(alone);
  const f = median(together);
  return { alonePerSecond: a, fourPerSecond: f, ratio: f / a };
}

// Four cluster workers deciding on per-worker keys for SPAN_MS, through the
// host table or through RateLimiterCluster; decisions per second in total.
function clusterRun(kind) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [__filename, '--cluster', kind], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.once('exit', (code) => (code === 0 ? resolve(Number(out)) : reject(new Error(`${kind} cluster exit ${code}`))));
  });
}

async function clusterPrimary(kind) {
  let flexibleMaster;
  const name = tableName('cluster');
  if (kind === 'flexible') {
    const { RateLimiterClusterMaster } = require('rate-limiter-flexible');
    flexibleMaster = new RateLimiterClusterMaster();
  } else {
    new RateWarden({ sharedMemory: { name, bucketCount: 64 } }).close();
  }
  let total = 0;
  let done = 0;
  cluster.on('message', (worker, m) => {
    if (typeof m?.decisions !== 'number') return;
    total += m.decisions;
    if (++done === 4) {
      for (const w of Object.values(cluster.workers)) w.kill();
      if (kind !== 'flexible') RateWarden.unlinkSharedMemory(name);
      process.stdout.write(String(total / SPAN_MS * 1000));
      process.exit(0);
    }
  });
  for (let i = 0; i < 4; i++) cluster.fork({ BENCH_KIND: kind, BENCH_TABLE: name, BENCH_ID: String(i) });
  void flexibleMaster;
}

async function clusterWorker() {
  const kind = process.env.BENCH_KIND;
  const key = `client-${process.env.BENCH_ID}`;
  let decisions = 0;
  const end = Date.now() + SPAN_MS;
  if (kind === 'flexible') {
    const { RateLimiterCluster } = require('rate-limiter-flexible');
    const limiter = new RateLimiterCluster({ keyPrefix: 'bench', points: PLENTY, duration: 3600, timeoutMs: 5000 });
    // Several decisions in flight, as a busy server has them.
    const lane = async () => {
      while (Date.now() < end) {
        await limiter.consume(key).catch(() => {});
        decisions++;
      }
    };
    await Promise.all(Array.from({ length: 32 }, lane));
  } else {
    const warden = new RateWarden({ sharedMemory: { name: process.env.BENCH_TABLE } });
    warden.createLimiter(key, PLENTY, 3600e3);
    while (Date.now() < end) {
      for (let i = 0; i < 256; i++) warden.tryRequest(key);
      decisions += 256;
    }
  }
  process.send({ decisions });
}

async function main() {
  if (cluster.isWorker) return clusterWorker();
  if (args[0] === '--child') {
    const job = JSON.parse(args[1]);
    process.stdout.write(String(hammer(job.name, 'hot', job.spanMs)));
    return;
  }
  if (args[0] === '--cluster') return clusterPrimary(args[1]);
  if (args[0] === '--churn') return churn(args[1]);

  const result = { uncontended: uncontended(), policies: policies(), underChurn: await underChurn(), hotKey: await hotKey() };
  const host = await clusterRun('host');
  const flexible = await clusterRun('flexible');
  result.cluster = { hostPerSecond: host, flexiblePerSecond: flexible, ratio: host / flexible };
  if (json) {
    process.stdout.write(`${JSON.stringify(result)}\n`);
    return;
  }
  process.stdout.write(`${require('./lib/report').host(result)}\n`);
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
