'use strict';
// Soak under server faults. Several Node processes hammer one shared budget
// while this script stops the server and starts it again on the same port,
// first Redis, then NATS. It shows:
//   - no process crashes and no exception reaches JavaScript;
//   - Redis: the processes together admit exactly the shared count; while the
//     server is away they decide locally; after it returns, shared counting
//     resumes (the time it took is printed) and is exact again;
//   - NATS: while the server is away requests are refused; after it returns
//     they are admitted again;
//   - in every process allowedRequests + blockedRequests == totalRequests, and
//     the counters match what the process saw.
//
//   node test/soak/soak.js            one short cycle per back end (CI)
//   node test/soak/soak.js --long     20 cycles per back end
//   node test/soak/soak.js --cycles N --workers N
//
// Waits are bounded; a wait that runs out fails the soak. The times printed
// are measurements, with generous bounds, not targets.
const { fork } = require('node:child_process');
const path = require('node:path');
const { startRedis, startNats, redisCli } = require('../support/servers');

const argv = process.argv.slice(2);
const flag = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : dflt;
};
const long = argv.includes('--long');
const cycles = flag('--cycles', long ? 20 : 1);
const workerCount = flag('--workers', 3);
const only = argv.includes('--redis') ? 'redis' : argv.includes('--nats') ? 'nats' : null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const failures = [];
const check = (ok, what) => {
  if (!ok) {
    failures.push(what);
    console.log(`  FAIL ${what}`);
  }
  return ok;
};

function startWorkers(backend, port, key) {
  return Promise.all(Array.from({ length: workerCount }, () => new Promise((resolve, reject) => {
    const child = fork(path.join(__dirname, 'worker.js'), [backend, String(port), key], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    const w = { child, last: null, final: null, exit: null };
    w.exited = new Promise((r) => child.once('exit', (code, signal) => { w.exit = { code, signal }; r(); }));
    child.on('message', (m) => {
      if (m.fatal) reject(new Error(m.fatal));
      else if (m.ready) resolve(w);
      else if (m.final) w.final = m;
      else w.last = m;
    });
    child.once('exit', (code, signal) => reject(new Error(`worker exited before it was ready (${code}, ${signal})`)));
  })));
}

const sum = (workers, field) => workers.reduce((n, w) => n + (w.last ? w.last[field] : 0), 0);

// Waits until no worker has been admitted for `quietMs`, i.e. the shared
// count is spent, and returns the total admitted then.
async function untilQuiet(workers, quietMs, limitMs, what) {
  const deadline = Date.now() + limitMs;
  let seen = -1;
  let since = Date.now();
  while (Date.now() < deadline) {
    await sleep(50);
    const allowed = sum(workers, 'allowed');
    const fresh = workers.every((w) => w.last && Date.now() - w.last.at < 1000);
    if (allowed !== seen || !fresh) {
      seen = allowed;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) {
      return allowed;
    }
  }
  check(false, `${what}: admissions never stopped within ${limitMs} ms`);
  return sum(workers, 'allowed');
}

// Waits until every worker has been admitted after `after`; returns how long
// the slowest took, or null.
async function untilAdmittedAfter(workers, after, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    await sleep(25);
    if (workers.every((w) => w.last && w.last.lastAllowedAt > after)) {
      return Math.max(...workers.map((w) => w.last.lastAllowedAt)) - after;
    }
  }
  return null;
}

async function stopWorkers(workers, backend) {
  for (const w of workers) w.child.send('stop');
  const timer = setTimeout(() => {
    for (const w of workers) if (!w.exit) { try { process.kill(w.child.pid, 'SIGKILL'); } catch { /* gone */ } }
  }, 30000);
  await Promise.all(workers.map((w) => w.exited));
  clearTimeout(timer);
  workers.forEach((w, i) => {
    const name = `${backend} worker ${i}`;
    check(w.exit.code === 0 && w.exit.signal === null, `${name} exited with ${w.exit.code}/${w.exit.signal}`);
    if (!check(w.final, `${name} sent no final report`)) return;
    const { stats } = w.final;
    check(w.final.jsErrors === 0, `${name}: ${w.final.jsErrors} exceptions reached JavaScript (${w.final.lastError})`);
    check(stats.allowedRequests + stats.blockedRequests === stats.totalRequests,
      `${name}: allowed ${stats.allowedRequests} + blocked ${stats.blockedRequests} != total ${stats.totalRequests}`);
    check(stats.allowedRequests === w.final.allowed && stats.blockedRequests === w.final.blocked,
      `${name}: counters ${stats.allowedRequests}/${stats.blockedRequests} differ from the results seen ${w.final.allowed}/${w.final.blocked}`);
    console.log(`  ${name}: ${stats.totalRequests} requests, ${stats.allowedRequests} allowed, ${stats.blockedRequests} blocked, slowest call ${w.final.slowestCallMs.toFixed(1)} ms`);
  });
}

async function soakRedis() {
  console.log(`Redis: ${workerCount} processes, ${cycles} restart cycle(s)`);
  const server = await startRedis();
  const key = `soak-${process.pid}`;
  const cli = (...a) => redisCli(server.port, ...a);
  const workers = await startWorkers('redis', server.port, key);
  const resumes = [];
  try {
    cli('SET', `rl:${key}`, '0');
    await untilQuiet(workers, 300, 10000, 'redis start');
    let base = sum(workers, 'allowed');
    cli('SET', `rl:${key}`, '3000');
    let total = await untilQuiet(workers, 500, 20000, 'redis shared count');
    check(total - base === 3000, `redis: processes admitted ${total - base} of a shared count of 3000`);
    for (let c = 0; c < cycles; c++) {
      await server.stop();
      const down = Date.now();
      const local = await untilAdmittedAfter(workers, down, 10000);
      check(local !== null, `redis cycle ${c}: no local admissions while the server was down`);
      await sleep(1500);
      const allowedWhileDown = sum(workers, 'allowed') - total;
      await server.start();
      cli('SET', `rl:${key}`, '0');
      const up = Date.now();
      // Shared counting is back once every process is refused by the empty
      // shared count: its last admission marks the moment.
      await untilQuiet(workers, 1000, 20000, `redis cycle ${c} return`);
      const resumed = Math.max(...workers.map((w) => w.last.lastAllowedAt)) - up;
      resumes.push(Math.max(resumed, 0));
      base = sum(workers, 'allowed');
      cli('SET', `rl:${key}`, '1000');
      total = await untilQuiet(workers, 500, 20000, `redis cycle ${c} shared count`);
      check(total - base === 1000, `redis cycle ${c}: processes admitted ${total - base} of a shared count of 1000 after the restart`);
      console.log(`  cycle ${c}: ${allowedWhileDown} admitted locally while down; shared counting resumed ${Math.max(resumed, 0)} ms after the restart`);
    }
  } finally {
    await stopWorkers(workers, 'redis');
    await server.cleanup();
  }
  if (resumes.length) {
    const worst = Math.max(...resumes);
    console.log(`  shared counting resumed after at most ${worst} ms (reconnects are paced at one a second)`);
    check(worst < 10000, `redis: shared counting took ${worst} ms to resume`);
  }
}

async function soakNats() {
  console.log(`NATS: ${workerCount} processes, ${cycles} restart cycle(s)`);
  const server = await startNats();
  const workers = await startWorkers('nats', server.port, `soak-${process.pid}`);
  const returns = [];
  try {
    const first = await untilAdmittedAfter(workers, Date.now(), 20000);
    check(first !== null, 'nats: processes were not admitted with the server up');
    for (let c = 0; c < cycles; c++) {
      const refusedBefore = workers.map((w) => w.last.blocked);
      await server.stop();
      const down = Date.now();
      // Each process must be refused; a call made while the client is still
      // waiting for its reconnect can take the client's request timeout.
      const deadline = Date.now() + 30000;
      while (Date.now() < deadline && !workers.every((w, i) => w.last.blocked > refusedBefore[i])) await sleep(50);
      const refusedAfter = Date.now() - down;
      if (!check(workers.every((w, i) => w.last.blocked > refusedBefore[i]), `nats cycle ${c}: a process was never refused while the server was down`)) break;
      const settled = sum(workers, 'allowed');
      await sleep(1500);
      const admittedDown = sum(workers, 'allowed') - settled;
      check(admittedDown === 0, `nats cycle ${c}: ${admittedDown} requests admitted while the server was down`);
      await server.start();
      const up = Date.now();
      const back = await untilAdmittedAfter(workers, up, 30000);
      check(back !== null, `nats cycle ${c}: requests were not admitted again within 30 s of the restart`);
      if (back !== null) returns.push(back);
      console.log(`  cycle ${c}: every process refused within ${refusedAfter} ms of the stop; down ${up - down} ms; admitted again ${back} ms after the restart`);
    }
  } finally {
    await stopWorkers(workers, 'nats');
    await server.cleanup();
  }
  if (returns.length) console.log(`  admitted again after at most ${Math.max(...returns)} ms`);
}

(async () => {
  const started = Date.now();
  try {
    if (only !== 'nats') await soakRedis();
    if (only !== 'redis') await soakNats();
  } catch (err) {
    failures.push(String(err && err.stack || err));
    console.log(`  FAIL ${err && err.stack || err}`);
  }
  console.log(`soak ${failures.length ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exitCode = failures.length ? 1 : 0;
})();
