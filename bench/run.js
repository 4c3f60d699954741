#!/usr/bin/env node
'use strict';
// `npm run bench`: builds what it needs, runs every trial in a process of its
// own (rounds interleaved across trials), prints one Markdown report and saves
// the raw figures under bench/results/.
//
//   node bench/run.js [--quick] [--only=micro,policy,create,scale,load,churn,clock,shared,http,fleet,host] [--rounds=N]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const build = require('./lib/build');
const { summary } = require('./lib/common');
const { unavailable } = require('./drivers');
const report = require('./lib/report');
const servers = require('../test/support/servers');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const onlyArg = args.find((a) => a.startsWith('--only='));
const only = onlyArg ? new Set(onlyArg.slice(7).split(',')) : null;
const roundsArg = args.find((a) => a.startsWith('--rounds='));
const ROUNDS = roundsArg ? Number(roundsArg.slice(9)) : quick ? 2 : 5;
const want = (section) => !only || only.has(section);

const log = (msg) => process.stderr.write(`[bench] ${msg}\n`);
const started = Date.now();

function cpuModel() {
  try {
    const m = /model name\s*:\s*(.+)/.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'));
    if (m) return m[1].trim();
  } catch { /* not Linux */ }
  return os.cpus()[0]?.model || 'unknown CPU';
}

// One trial in a fresh process; its JSON answer, or an error.
function trial(params, timeoutMs = 600000) {
  const r = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'trial.js'), JSON.stringify(params)], {
    encoding: 'utf8', maxBuffer: 64 << 20, timeout: timeoutMs, stdio: ['ignore', 'pipe', 'pipe'],
  });
  if (r.status !== 0) {
    const why = (r.stderr || '').trim().split('\n').slice(0, 3).join(' | ') || `exit ${r.status} ${r.signal || ''}`;
    throw new Error(`${params.trial} ${params.driver || ''}: ${why}`);
  }
  const lines = r.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

function nativeRun(name, argv, timeoutMs) {
  const bin = build.nativeBin(name);
  if (!bin) throw new Error(`${name} was not built (the limiter core sources are missing or failed to build)`);
  const r = spawnSync(bin, argv, { encoding: 'utf8', timeout: timeoutMs, stdio: ['ignore', 'pipe', 'pipe'] });
  if (r.status !== 0) throw new Error(`${name} ${argv[0]}: ${(r.stderr || '').trim() || `exit ${r.status} ${r.signal || ''}`}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const median = (xs) => summary(xs).median;

async function main() {
  const results = {
    date: new Date().toISOString(),
    machine: { cpu: cpuModel(), cores: os.cpus().length, usable: os.availableParallelism ? os.availableParallelism() : os.cpus().length, node: process.version, os: `${os.type()} ${os.release()} ${os.arch()}` },
    quick, rounds: ROUNDS, skipped: {}, sections: {},
  };
  const skip = (section, why) => { results.skipped[section] = why; log(`${section}: skipped (${why})`); };

  for (const [what, step] of [['peers', build.peers], ['add-on', build.addon], ['floor', build.floor], ['native', build.native]]) {
    const err = step(log);
    if (err) log(`${what}: ${err}`);
  }
  const rwMissing = unavailable('ratewarden');
  const floorMissing = unavailable('floor');

  if (want('micro')) {
    const drivers = ['floor', 'ratewarden', 'jsmap', 'limiter', 'flexible'].filter((d) => {
      const why = unavailable(d);
      if (why) skip(`micro:${d}`, why);
      return !why;
    });
    const pools = [10000, 1000000];
    const rows = {};
    for (let round = 0; round < ROUNDS; round++) {
      for (const pool of pools) {
        // Rotate the order each round, so that no driver always runs first.
        for (let k = 0; k < drivers.length; k++) {
          const driver = drivers[(k + round) % drivers.length];
          log(`micro round ${round + 1}/${ROUNDS}: ${driver}, ${pool} keys`);
          try {
            const r = trial({ trial: 'micro', driver, pool, samples: quick ? 3 : 5 });
            for (const x of r.rows) {
              const slot = rows[x.id] || (rows[x.id] = { id: x.id, label: x.label, strings: x.strings, driver, values: {}, ratios: {} });
              (slot.values[pool] || (slot.values[pool] = [])).push(...x.values);
              if (x.ratios) (slot.ratios[pool] || (slot.ratios[pool] = [])).push(...x.ratios);
            }
          } catch (err) {
            skip(`micro:${driver}:${pool}`, err.message);
          }
        }
      }
    }
    for (const r of Object.values(rows)) {
      r.median = {};
      r.ratio = {};
      for (const [pool, vs] of Object.entries(r.values)) r.median[pool] = median(vs);
      for (const [pool, vs] of Object.entries(r.ratios)) r.ratio[pool] = median(vs);
      r.samples = Object.fromEntries(Object.entries(r.values).map(([p, vs]) => [p, vs.length]));
    }
    let core = null;
    try {
      log('micro: the core alone');
      core = nativeRun('table_bench', ['calls', String(quick ? 3 : 5)], 300000).pools;
    } catch (err) { skip('micro:core', err.message); }
    results.sections.micro = { pools, rows, core };
  }

  if (want('policy')) {
    if (unavailable('ratewarden')) skip('policy', unavailable('ratewarden'));
    else {
      const pool = 10000;
      const rows = {};
      for (let round = 0; round < ROUNDS; round++) {
        log(`policy round ${round + 1}/${ROUNDS}: ${pool} keys`);
        try {
          const r = trial({ trial: 'micro', driver: 'policy', pool, samples: quick ? 3 : 5 });
          for (const x of r.rows) {
            const slot = rows[x.id] || (rows[x.id] = { id: x.id, label: x.label, values: [], ratios: [] });
            slot.values.push(...x.values);
            if (x.ratios) slot.ratios.push(...x.ratios);
          }
        } catch (err) {
          skip(`policy:${round}`, err.message);
        }
      }
      for (const r of Object.values(rows)) {
        r.median = median(r.values);
        r.ratio = r.ratios.length ? median(r.ratios) : NaN;
      }
      results.sections.policy = { pool, rows };
    }
  }

  if (want('create')) {
    if (rwMissing) skip('create', rwMissing);
    else {
      const cases = [];
      for (const bucketCount of [1024, 0]) for (const count of [10000, 100000, 1000000]) cases.push({ count, bucketCount });
      const runs = quick ? 1 : 3;
      const got = cases.map(() => []);
      for (let round = 0; round < runs; round++) {
        cases.forEach((c, i) => {
          log(`createLimiter round ${round + 1}/${runs}: ${c.count} keys, table from ${c.bucketCount || 'default'}`);
          try { got[i].push(trial({ trial: 'create', ...c })); } catch (err) { skip(`create:${c.count}:${c.bucketCount}`, err.message); }
        });
      }
      results.sections.create = cases.map((c, i) => ({
        ...c,
        runs: got[i].length,
        ns: got[i].length ? median(got[i].map((g) => g.ns)) : NaN,
        rssPerLimiter: got[i].length ? median(got[i].map((g) => g.rssPerLimiter)) : NaN,
      }));
    }
  }

  if (want('lean')) {
    // What the lean table promises: creation against a JS Map, memory,
    // identifier lists, churn near the load limit, crafted keys and the
    // longest single call while the table grows.
    const out = {};
    if (rwMissing) skip('lean:js', rwMissing);
    else {
      const runs = quick ? 1 : 3;
      const rw = [];
      const map = [];
      for (let round = 0; round < runs; round++) {
        log(`lean round ${round + 1}/${runs}: 1,000,000 creations, ratewarden and a JS Map`);
        try { rw.push(trial({ trial: 'create', count: 1000000, bucketCount: 0 })); } catch (err) { skip('lean:create', err.message); }
        try { map.push(trial({ trial: 'createMap', count: 1000000 })); } catch (err) { skip('lean:createMap', err.message); }
      }
      if (rw.length) out.create = { ns: median(rw.map((x) => x.ns)), rssPerLimiter: median(rw.map((x) => x.rssPerLimiter)) };
      if (map.length) out.createMap = { ns: median(map.map((x) => x.ns)), heapPerBucket: median(map.map((x) => x.heapPerBucket)) };
      log('lean: 20,000 addToBlacklist calls');
      try { out.blacklist = trial({ trial: 'blacklist', count: 20000 }, 900000); } catch (err) { skip('lean:blacklist', err.message); }
      // The longest single call through JavaScript, twice each: one run's
      // worst is one sample of a shared machine.
      const lists = quick ? 200000 : 1000000;
      const keys = quick ? 2000000 : 8000000;
      out.listGrowth = [];
      out.createGrowth = [];
      for (let round = 0; round < 2; round++) {
        log(`lean round ${round + 1}/2: the longest of ${lists} addToBlacklist and of ${keys} createLimiter calls`);
        try { out.listGrowth.push(trial({ trial: 'listGrowth', count: lists }, 300000)); } catch (err) { skip('lean:listGrowth', err.message); }
        try { out.createGrowth.push(trial({ trial: 'createGrowth', count: keys }, 900000)); } catch (err) { skip('lean:createGrowth', err.message); }
      }
      // The second method: the same calls with every key string held in the
      // heap, which the collections started by the table's growth must mark.
      log(`lean: the longest of ${keys} createLimiter calls, their keys held in the heap`);
      try { out.createGrowthHeld = [trial({ trial: 'createGrowth', count: keys, heldKeys: true }, 900000)]; } catch (err) { skip('lean:createGrowthHeld', err.message); }
    }
    const native = (what, argv, ms) => {
      log(`lean: table_bench ${argv.join(' ')}`);
      try { out[what] = nativeRun('table_bench', argv, ms); } catch (err) { skip(`lean:${what}`, err.message); }
    };
    native('slotBytes', ['slotbytes'], 60000);
    const cap = quick ? '30' : '120';
    native('churnSmall', ['churnat', '15500', '16384', String(10 * 16384), cap, quick ? '3' : '5'], 400000);
    native('churnLarge', ['churnat', '990000', '1048576', String(10 * 1048576), cap, quick ? '1' : '3'], 600000);
    native('crafted', ['crafted', '50000'], 600000);
    native('growth', ['growth', quick ? '2000000' : '8000000'], 900000);
    native('lists', ['lists', quick ? '200000' : '1000000'], 300000);
    results.sections.lean = out;
  }

  if (want('scale')) {
    const out = {};
    const runs = quick ? 1 : 3;
    for (const driver of ['ratewarden', 'jsmap']) {
      if (driver === 'ratewarden' && rwMissing) { skip('scale:ratewarden', rwMissing); continue; }
      const got = [];
      for (let round = 0; round < runs; round++) {
        log(`scale round ${round + 1}/${runs}: ${driver}`);
        try { got.push(trial({ trial: 'scale', driver })); } catch (err) { skip(`scale:${driver}`, err.message); }
      }
      if (got.length) {
        out[driver] = Object.fromEntries(Object.keys(got[0]).map((k) => [k, median(got.map((g) => g[k]))]));
        out[driver].runs = got.length;
      }
    }
    results.sections.scale = out;
  }

  if (want('load')) {
    if (rwMissing) skip('load', rwMissing);
    else {
      // The last level is the highest load the table keeps: it grows past 3/4.
      const fills = [0.5, 0.65, 0.74];
      const runs = quick ? 1 : 3;
      const got = Object.fromEntries(fills.map((f) => [f, { try: [], present: [], absent: [] }]));
      for (let round = 0; round < runs; round++) {
        for (const fill of fills) {
          log(`load round ${round + 1}/${runs}: ${fill * 100} %`);
          try {
            const r = trial({ trial: 'load', fill, samples: quick ? 3 : 5 });
            for (const k of Object.keys(r.rows)) got[fill][k].push(...r.rows[k]);
          } catch (err) { skip(`load:${fill}`, err.message); }
        }
      }
      const js = fills.map((fill) => ({
        fill, tryNs: median(got[fill].try), presentNs: median(got[fill].present), absentNs: median(got[fill].absent),
      }));
      let nat = null;
      try {
        log('load: native table');
        nat = nativeRun('table_bench', ['load', String(quick ? 3 : 5)], 300000).levels;
      } catch (err) { skip('load:native', err.message); }
      results.sections.load = { js, native: nat };
    }
  }

  if (want('churn')) {
    const cycles = quick ? 2000000 : 10000000;
    try {
      log(`churn: ${cycles} cycles`);
      results.sections.churn = nativeRun('table_bench', ['churn', String(cycles), String(quick ? 30 : 120)], 400000);
    } catch (err) { skip('churn', err.message); }
  }

  if (want('clock')) {
    try {
      log('clock: one reading of each source');
      results.sections.clock = nativeRun('clock_bench', [String(quick ? 3 : 5)], 120000);
    } catch (err) { skip('clock', err.message); }
  }

  if (want('shared')) {
    const out = {};
    for (const backend of ['redis', 'nats']) {
      const why = sharedUnavailable(backend, rwMissing);
      if (why) { skip(`shared:${backend}`, why); continue; }
      log(`shared budget: ${backend}`);
      let server = null;
      try {
        server = backend === 'redis' ? await servers.startRedis() : await servers.startNats();
        out[backend] = trial({
          trial: 'shared', backend, port: server.port, calls: quick ? 1000 : 3000, rounds: quick ? 2 : 3,
          natsFloor: build.nativeBin('nats_floor'),
        }, 300000);
      } catch (err) {
        skip(`shared:${backend}`, err.message);
      } finally {
        if (server) await server.cleanup();
      }
    }
    results.sections.shared = out;
  }

  if (want('http')) {
    try {
      results.sections.http = await require('./http/run').run({ quick, rounds: ROUNDS, log });
    } catch (err) { skip('http', err.message); }
  }

  if (want('fleet')) {
    try {
      results.sections.fleet = await require('./fleet/run').run({ quick, log });
    } catch (err) { skip('fleet', err.message); }
  }

  if (want('host')) {
    log('host tables');
    const r = spawnSync(process.execPath, [path.join(__dirname, 'host.js'), '--json', ...(quick ? ['--quick'] : [])], {
      encoding: 'utf8', timeout: 300000, stdio: ['ignore', 'pipe', 'pipe'],
    });
    if (r.status === 0) results.sections.host = JSON.parse(r.stdout.trim().split('\n').pop());
    else skip('host', (r.stderr || '').trim().split('\n')[0] || `exit ${r.status} ${r.signal || ''}`);
  }

  results.seconds = (Date.now() - started) / 1000;
  const md = report.markdown(results);
  const dir = path.join(__dirname, 'results');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${results.date.slice(0, 19).replace(/[:T]/g, '-')}.json`);
  fs.writeFileSync(file, `${JSON.stringify(results, null, 1)}\n`);
  fs.writeFileSync(path.join(dir, 'latest.md'), md);
  process.stdout.write(md);
  log(`raw figures: ${path.relative(process.cwd(), file)}; ${results.seconds.toFixed(0)} s in all`);
  if (floorMissing) log(`floor add-on: ${floorMissing}`);
}

// The shared-budget rows need the back ends in the add-on and the servers.
function sharedUnavailable(backend, rwMissing) {
  if (rwMissing) return rwMissing;
  const src = path.join(build.root, 'src', 'storage');
  const files = fs.existsSync(src) ? fs.readdirSync(src) : [];
  if (!files.some((f) => f.startsWith(`${backend}_storage`) && f.endsWith('.cc'))) return `the ${backend} storage is not in this build yet`;
  if (!servers.which(backend === 'redis' ? 'redis-server' : 'nats-server')) return `${backend}-server is not installed`;
  if (backend === 'redis' && !servers.which('redis-benchmark')) return 'redis-benchmark is not installed';
  if (backend === 'nats' && !build.nativeBin('nats_floor')) return 'nats_floor was not built (libnats-dev missing?)';
  return null;
}

main().catch((err) => {
  process.stderr.write(`${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
