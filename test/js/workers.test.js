'use strict';
// The module in several worker threads of one process at once: every thread
// builds its own instances on the shared process-wide loaders, and each limits
// on its own. The main thread never loads the module, so the last worker to
// end unloads it: the NATS client's own threads must be gone by then.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { startRedis, startNats, redisCli } = require('../support/servers');
const { NatsKv } = require('../support/nats_kv');

const WORKERS = 4;

function runWorker(workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(path.join(__dirname, 'fixtures', 'worker_limiter.js'), { workerData });
    const timer = setTimeout(() => { worker.terminate(); reject(new Error('worker did not answer')); }, 60000);
    worker.once('message', (m) => { clearTimeout(timer); resolve(m); });
    worker.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

test('worker threads load the module at once and each limits on its own', async () => {
  const [redis, nats] = await Promise.all([startRedis(), startNats()]);
  try {
    const ids = Array.from({ length: WORKERS }, (_, i) => i);
    const results = await Promise.all(ids.map((id) => runWorker({ id, redisPort: redis.port, natsPort: nats.port })));
    const kv = await NatsKv.connect(nats.port);
    try {
      for (const id of ids) {
        const expected = [...Array(id + 1).fill(true), false, false];
        assert.deepEqual(results[id], { redis: expected, nats: expected, local: expected }, `worker ${id}`);
        assert.equal(redisCli(redis.port, 'GET', `rl:worker:${id}`), '0');
        assert.equal(await kv.get('rate-limits', `rl_worker_${id}`), '0');
      }
    } finally {
      kv.close();
    }
  } finally {
    await Promise.all([redis.cleanup(), nats.cleanup()]);
  }
});

test('ending a worker in the middle of calls leaves the process alive', () => {
  const { spawnSync } = require('node:child_process');
  const r = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'terminated_workers.js'), '20'],
    { encoding: 'utf8', timeout: 60000 });
  assert.deepEqual([r.status, r.signal, r.stdout.trim()], [0, null, 'survived 20'], r.stderr);
});
