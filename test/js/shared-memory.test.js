'use strict';
// Host tables: limiters in a shared-memory object that every instance and
// process opening the same name shares.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { RateWarden } = require('../..');
const { startRedis, redisCli } = require('../support/servers');

const CHILD = path.join(__dirname, 'fixtures', 'host_table_child.js');
// Built with the native tests, from the same core sources as the add-on.
const LOCK_HOLDER = path.join(__dirname, '..', '..', 'build', 'test', 'stopped_lock_holder');
let counter = 0;

// A name of this run, removed again when the test ends.
function tableName(t) {
  const name = `rwjs-${process.pid}-${++counter}`;
  t.after(() => RateWarden.unlinkSharedMemory(name));
  return name;
}

const objectPath = (name) => `/dev/shm/ratewarden.${name}`;

// Starts the children, lets them go at once, and gathers what each printed.
async function inChildren(jobs) {
  const children = jobs.map((args) => {
    const child = spawn(process.execPath, [CHILD, ...args.map(String)], { stdio: ['pipe', 'pipe', 'pipe'] });
    const done = { out: '', err: '' };
    child.stdout.on('data', (d) => { done.out += d; });
    child.stderr.on('data', (d) => { done.err += d; });
    done.exit = new Promise((resolve) => child.once('exit', resolve));
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    done.exit.then(() => clearTimeout(timer));
    return { child, done };
  });
  // Each child opens the table before it reads its go; a short pause lets
  // slow starters catch up, so that the calls overlap.
  await new Promise((r) => setTimeout(r, 300));
  for (const { child } of children) child.stdin.end('go');
  const results = [];
  for (const { done } of children) {
    const code = await done.exit;
    assert.equal(code, 0, done.err);
    results.push(JSON.parse(done.out));
  }
  return results;
}

test('every instance opening the name shares limiters, tokens, blocks and penalties', (t) => {
  const name = tableName(t);
  const a = new RateWarden({ sharedMemory: { name, bucketCount: 64 } });
  const b = new RateWarden({ sharedMemory: { name } });
  assert.equal(a.createLimiter('k', 3, 60000, false, 60000, 10), true);
  assert.equal(b.tryRequest('k'), true);
  assert.equal(a.getTokens('k'), 2);
  // Another worker starting up with the same settings keeps the live state.
  assert.equal(b.createLimiter('k', 3, 60000, false, 60000, 10), true);
  assert.equal(a.getTokens('k'), 2);
  a.addPenalty('k', 5);
  assert.equal(b.getCurrentLimit('k'), 2);
  assert.ok(a.tryRequest('k') && a.tryRequest('k'));
  assert.equal(b.tryRequest('k'), false);  // empty: starts the block for both
  assert.equal(a.getRateLimitInfo('k').blocked, true);
  assert.ok(b.getLastUsed('k') > 0);
  assert.equal(b.getLastUsed('none'), -1);
  assert.equal(a.sharedMemory, name);
  assert.equal(new RateWarden().sharedMemory, undefined);
  // Lists and counts stay each instance's own.
  b.addToWhitelist('vip');
  assert.equal(a.isWhitelisted('vip'), false);
  assert.deepEqual([a.getStats().totalRequests, b.getStats().totalRequests], [2, 2]);
  b.removeLimiter('k');
  assert.equal(a.getTokens('k'), -1);
  a.close();
  b.close();
});

test('request costs and tryRequestWithInfo draw on the shared bucket', (t) => {
  const name = tableName(t);
  const a = new RateWarden({ sharedMemory: { name } });
  const b = new RateWarden({ sharedMemory: { name } });
  a.createLimiter('c', 5, 60000);
  assert.equal(b.tryRequest('c', '', 3), true);
  const d = a.tryRequestWithInfo('c', '', 3);
  assert.equal(d.allowed, false);
  assert.equal(d.remaining, 2);
  assert.equal(d.limit, 5);
  assert.ok(d.retryAfter >= 59 && d.retryAfter <= 60, String(d.retryAfter));
  assert.equal(b.tryRequestWithInfo('c', '', 2).allowed, true);
  assert.equal(a.getTokens('c'), 0);
  a.close();
  b.close();
});

test('settings of a live limiter change only through removeLimiter', (t) => {
  const name = tableName(t);
  const a = new RateWarden({ sharedMemory: { name } });
  a.createLimiter('k', 3, 1000, true, 0, 0);
  const other = [[4, 1000, true], [3, 999, true], [3, 1000, false], [3, 1000, true, 1], [3, 1000, true, 0, 1],
    [3, 1000, true, 0, 0, 'shared']];
  for (const args of other) {
    assert.throws(() => a.createLimiter('k', ...args), { name: 'Error', message: /with other settings/ }, String(args));
  }
  a.removeLimiter('k');
  a.createLimiter('k', 4, 1000);
  assert.equal(a.getTokens('k'), 4);
  a.close();
});

test('bad options and objects of another kind give clear errors', (t) => {
  const name = tableName(t);
  const cases = [
    [{ sharedMemory: 'api' }, TypeError, /sharedMemory must be an object/],
    [{ sharedMemory: null }, TypeError, /sharedMemory must be an object/],
    [{ sharedMemory: {} }, TypeError, /sharedMemory.name must be a string/],
    ...['', 'a/b', '../x', '.hidden', 'x y', 'n'.repeat(65), 'é'].map((bad) =>
      [{ sharedMemory: { name: bad } }, Error, /sharedMemory.name must be 1 to 64 letters/]),
    ...[0, -1, 1.5, NaN, 2 ** 27, '64'].map((bucketCount) =>
      [{ sharedMemory: { name, bucketCount } }, Error, /sharedMemory.bucketCount must be a whole number/]),
  ];
  for (const [options, type, message] of cases) {
    assert.throws(() => new RateWarden(options), (e) => e.constructor === type && message.test(e.message),
      JSON.stringify(options));
  }
  assert.throws(() => RateWarden.unlinkSharedMemory('a/b'), /sharedMemory.name/);
  assert.throws(() => RateWarden.unlinkSharedMemory(5), TypeError);

  const first = new RateWarden({ sharedMemory: { name, bucketCount: 2 } });
  assert.throws(() => new RateWarden({ sharedMemory: { name, bucketCount: 3 } }),
    { message: `shared memory object '${name}' holds 2 limiters, but this instance asked for 3` });
  first.createLimiter('a', 1, 1000);
  first.createLimiter('b', 1, 1000);
  assert.throws(() => first.createLimiter('c', 1, 1000), { message: `Shared memory '${name}' is full: it holds 2 limiters` });
  assert.throws(() => first.createLimiter('k'.repeat(97), 1, 1000), { message: /longer than the 96 bytes/ });
  assert.equal(first.tryRequest('k'.repeat(97)), false);
  first.close();

  // The object's own bytes: another version, and another size.
  const bytes = fs.readFileSync(objectPath(name));
  const damaged = Buffer.from(bytes);
  damaged.writeUInt32LE(7, 8);
  fs.writeFileSync(objectPath(name), damaged);
  assert.throws(() => new RateWarden({ sharedMemory: { name } }), { message: /has layout version 7, but this ratewarden reads version 3/ });
  fs.writeFileSync(objectPath(name), Buffer.concat([bytes, Buffer.alloc(256)]));
  assert.throws(() => new RateWarden({ sharedMemory: { name } }), { message: /bytes, but its header describes/ });
});

// Run as a container runs it, with 4 MiB of /dev/shm: a private mount
// namespace (root only) with a small tmpfs over /dev/shm.
test('a table that does not fit in /dev/shm is refused with the size needed and the room left', (t) => {
  const mountSmallShm = 'mount -t tmpfs -o size=4m ratewarden-test /dev/shm';
  const probe = spawnSync('unshare', ['-m', 'sh', '-c', mountSmallShm], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    t.skip(`no private /dev/shm here (unshare -m and mount need root): ${probe.error ? probe.error.message : probe.stderr.trim()}`);
    return;
  }
  const script = `
    const fs = require('node:fs');
    const { RateWarden } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const out = {};
    try { new RateWarden({ sharedMemory: { name: 'big' } }); out.big = 'opened'; } catch (e) { out.big = e.message; }
    out.left = fs.readdirSync('/dev/shm');
    const small = new RateWarden({ sharedMemory: { name: 'small', bucketCount: 2048 } });
    let admitted = 0;
    for (let i = 0; i < 2048; i++) {
      small.createLimiter('client:' + i, 1, 60000);
      admitted += small.tryRequest('client:' + i);
    }
    out.admitted = admitted;
    process.stdout.write(JSON.stringify(out));`;
  const run = spawnSync('unshare', ['-m', 'sh', '-c', `${mountSmallShm} && exec "$0" -e "$1"`, process.execPath, script],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `child ended with ${run.status} ${run.signal || ''}: ${run.stderr}`);
  const out = JSON.parse(run.stdout);
  // 16384 limiters: 32768 slots of 256 bytes, 256 KiB of settings, 128 KiB of policies, the header.
  const needed = 256 + 4096 * 64 + 32768 * 256 + 1024 * 128;
  assert.equal(out.big, `shared memory object 'big' needs ${needed} bytes (8.4 MiB), but /dev/shm has 4194304 bytes ` +
    '(4.0 MiB) free: give it more room (docker run --shm-size, or a Kubernetes emptyDir with medium: Memory mounted ' +
    'at /dev/shm) or ask for a smaller sharedMemory.bucketCount');
  assert.deepEqual(out.left, [], 'nothing is left of the refused table');
  assert.equal(out.admitted, 2048, 'a table that fits works to its last slot');
});

// Another process stopped (SIGSTOP, `docker pause`) while it holds the
// table's lock: createLimiter here waits a bounded time, then throws an Error
// that names that process, instead of hanging as long as it stays stopped.
test('a process stopped while it holds the lock makes createLimiter throw, naming it', async (t) => {
  if (!fs.existsSync(LOCK_HOLDER)) return t.skip(`${path.relative(process.cwd(), LOCK_HOLDER)} is built by npm run test:cpp`);
  const name = tableName(t);
  const mine = new RateWarden({ sharedMemory: { name, bucketCount: 64 } });
  mine.createLimiter('kept', 5, 60000);
  // It takes the table's lock and stops itself holding it.
  const holder = spawn(LOCK_HOLDER, [name], { stdio: ['ignore', 'ignore', 'pipe'] });
  t.after(() => holder.kill('SIGKILL'));
  let errors = '';
  holder.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => holder.once('exit', resolve));
  const state = () => {
    try {
      return fs.readFileSync(`/proc/${holder.pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
    } catch {
      return 'gone';
    }
  };
  for (const giveUp = Date.now() + 30000; state() !== 'T' && holder.exitCode === null && Date.now() < giveUp;) {
    await new Promise((r) => setTimeout(r, 5));
  }
  assert.equal(state(), 'T', `the holder should have stopped holding the lock${errors ? `: ${errors}` : ''}`);
  // Were the wait unbounded, createLimiter would block this thread, timers
  // and all: a watchdog of its own ends the holder, so that the test then
  // fails instead of hanging the suite.
  const watchdog = spawn('sh', ['-c', `sleep 10; kill -KILL ${holder.pid}`], { stdio: 'ignore', detached: true });
  t.after(() => {
    try {
      process.kill(-watchdog.pid, 'SIGKILL'); // its group: the shell and its sleep
    } catch {} // it has run its course
  });
  assert.throws(() => mine.createLimiter('probe', 1, 1000), {
    name: 'Error',
    message: `shared memory object '${name}' is locked by process ${holder.pid}, which has held its lock ` +
      'for over 1000 ms; is that process stopped?',
  });
  assert.equal(mine.tryRequest('kept'), true, 'decisions take no lock');
  assert.equal(mine.getTokens('kept'), 4);
  // Killed while it holds the lock, it leaves the lock to be recovered.
  holder.kill('SIGKILL');
  await exited;
  assert.equal(mine.createLimiter('after', 1, 1000), true);
  mine.close();
});

test('close unmaps; unlinkSharedMemory removes the name while mappings live on', (t) => {
  const name = tableName(t);
  const a = new RateWarden({ sharedMemory: { name } });
  const b = new RateWarden({ sharedMemory: { name } });
  a.createLimiter('k', 5, 60000);
  a.close();
  a.close();
  for (const call of [() => a.tryRequest('k'), () => a.getStats(), () => a.createLimiter('x', 1, 1)]) {
    assert.throws(call, { name: 'Error', message: 'This RateWarden is closed' });
  }
  assert.equal(RateWarden.unlinkSharedMemory(name), true);
  assert.equal(RateWarden.unlinkSharedMemory(name), false);
  assert.equal(b.tryRequest('k'), true, 'a process that maps it keeps its table');
  const fresh = new RateWarden({ sharedMemory: { name } });
  assert.equal(fresh.getTokens('k'), -1, 'the next opener makes a new table');
  b.close();
  fresh.close();
});

test('eight processes on one key of 10,000 tokens admit exactly 10,000', async (t) => {
  const name = tableName(t);
  const setup = new RateWarden({ sharedMemory: { name, bucketCount: 64 } });
  const results = await inChildren(Array.from({ length: 8 }, () => ['hammer', name, 'hot', 2000]));
  assert.equal(results.reduce((sum, r) => sum + r.admitted, 0), 10000);
  for (const r of results) assert.equal(r.stats.totalRequests, 2000, 'each process counts its own calls');
  assert.equal(setup.getTokens('hot'), 0);
  setup.close();
});

test('processes creating and removing at once leave every key exactly once', async (t) => {
  const name = tableName(t);
  const setup = new RateWarden({ sharedMemory: { name, bucketCount: 2048 } });
  await inChildren(Array.from({ length: 6 }, (_, p) => ['churn', name, `p${p}`, 200]));
  for (let p = 0; p < 6; p++) {
    for (let i = 0; i < 200; i++) assert.equal(setup.getTokens(`p${p}-${i}`), i % 2 === 0 ? 5 : -1, `p${p}-${i}`);
  }
  // Exactly once: a removal takes the one limiter there is, and none is left.
  for (let i = 0; i < 10; i++) {
    setup.removeLimiter(`common-${i}`);
    assert.equal(setup.getTokens(`common-${i}`), -1);
  }
  setup.close();
});

test('worker threads share the table of their process', async (t) => {
  const name = tableName(t);
  const setup = new RateWarden({ sharedMemory: { name, bucketCount: 512 } });
  setup.createLimiter('hot', 3000, 3600 * 1000);
  const rounds = 1500;
  const results = await Promise.all([0, 1, 2, 3].map((id) => new Promise((resolve, reject) => {
    const worker = new Worker(path.join(__dirname, 'fixtures', 'host_table_worker.js'), { workerData: { name, id, rounds } });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  assert.equal(results.reduce((sum, r) => sum + r.admitted, 0), 3000);
  for (let id = 0; id < 4; id++) {
    for (let j = 0; j < 50; j++) {
      let live = false;
      for (let i = j; i < rounds; i += 50) if (i % 3 === 0) live = true; else if (i % 3 === 2) live = false;
      assert.equal(setup.getTokens(`w${id}-${j}`) >= 0, live, `w${id}-${j}`);
    }
  }
  setup.close();
});

test('a host table limiter with a distributedKey still draws on Redis', async (t) => {
  const redis = await startRedis();
  t.after(() => redis.cleanup());
  const name = tableName(t);
  const options = { sharedMemory: { name }, redis: { host: '127.0.0.1', port: redis.port } };
  const a = new RateWarden(options);
  const b = new RateWarden(options);
  a.createLimiter('k', 3, 60000, false, 0, 0, 'fleet-k');
  b.createLimiter('k', 3, 60000, false, 0, 0, 'fleet-k');
  assert.equal(a.tryRequest('k'), true);
  assert.equal(b.tryRequest('k'), true);
  assert.equal(redisCli(redis.port, 'GET', 'rl:fleet-k'), '1');
  // The shared count refuses once it is spent, whatever the host has left.
  redisCli(redis.port, 'SET', 'rl:fleet-k', '0');
  assert.equal(a.tryRequest('k'), false);
  assert.equal(a.getTokens('k'), 1);
  a.close();
  b.close();
});

test('the HTTP helper keeps a limiter that another worker still uses', async (t) => {
  const http = require('node:http');
  const { rateLimit } = require('../../lib/http');
  const { httpRequest } = require('../support/http_client');
  const name = tableName(t);
  let gateTime = 1000;
  const gates = [
    rateLimit(new RateWarden({ sharedMemory: { name } }), { maxTokens: 3, refillTimeMs: 60000, clock: () => gateTime }),
    rateLimit(new RateWarden({ sharedMemory: { name } }), { maxTokens: 3, refillTimeMs: 60000 }),
  ];
  const ports = await Promise.all(gates.map((gate) => new Promise((resolve) => {
    const server = http.createServer((req, res) => { if (gate.admit(req, res)) res.end('ok'); });
    t.after(() => server.close());
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  })));
  const ask = async (i) => (await httpRequest(ports[i], { headers: { connection: 'close' } })).status;
  assert.equal(await ask(0), 200);
  assert.equal(await ask(1), 200);
  // By its own account the first worker's client has long been at rest.
  gateTime += 3600 * 1000;
  assert.equal(gates[0].sweep(gateTime), 0);
  assert.deepEqual([await ask(1), await ask(1)], [200, 429], 'the shared limiter kept its spent tokens');
});

test('a spray of clients through a gate on a small host table evicts instead of failing every new client', async (t) => {
  const { rateLimit } = require('../../lib/http');
  const name = tableName(t);
  const warden = new RateWarden({ sharedMemory: { name, bucketCount: 64 } });
  try {
    // maxClients far above what the table holds: the policy is bounded by the table.
    const gate = rateLimit(warden, { name: 'spray', maxTokens: 2, refillTimeMs: 60_000, maxClients: 100_000 });
    assert.equal(gate.policy.maxKeys, 64);
    const at = (a) => ({ headers: {}, socket: { remoteAddress: a } });
    for (let i = 0; i < 500; i++) assert.equal(gate.decide(at(`10.0.${i >> 8}.${i & 255}`)).allowed, true, `client ${i}`);
    assert.equal(gate.policy.size, 64);
    assert.equal(gate.decide(at('10.0.1.243')).allowed, true, 'the last client is held with its spent token');
    assert.equal(gate.decide(at('10.0.1.243')).allowed, false);
  } finally {
    await warden.close();
  }
});
