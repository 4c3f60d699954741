'use strict';
// Several processes of the cluster module serve one port and share one
// budget per client through Redis: whichever worker a request lands on, a
// client gets 10 requests a minute in all, not 10 per worker.
//
//   REDIS_HOST=127.0.0.1 REDIS_PORT=6379 WORKERS=4 node examples/shared-budget-redis.js
//   for i in $(seq 15); do curl -s http://127.0.0.1:3000/; echo; done
//
// What the shared count guarantees: a token is taken from it atomically (a
// script on the server), so the workers together never admit more than it
// holds. Each worker keeps its own bucket too; every whole-window refill of
// any worker sets the shared count back to the ceiling, so with many workers
// the count is reset as often as they refill (a continuous refill instead
// adds each worker's earned tokens to it). If Redis cannot be reached, the
// workers go on with their own buckets alone.
const cluster = require('node:cluster');
const http = require('node:http');
const { RateWarden } = require('ratewarden');
const { rateLimit } = require('ratewarden/http');

const workers = Number(process.env.WORKERS ?? 4);
const port = Number(process.env.PORT ?? 3000);

if (cluster.isPrimary) {
  let ready = 0;
  // The budget's name in Redis: the same for every worker of this run.
  const budget = process.env.BUDGET ?? `example:${process.pid}:`;
  for (let i = 0; i < workers; i++) cluster.fork({ BUDGET: budget });
  cluster.on('listening', (worker, address) => {
    if (++ready === workers) console.log(`${workers} workers listening on http://127.0.0.1:${address.port}`);
  });
  cluster.on('exit', (worker, code) => {
    if (code !== 0 && !worker.exitedAfterDisconnect) {
      console.error(`worker ${worker.process.pid} failed (code ${code})`);
      process.exit(1);
    }
  });
  const stop = () => {
    for (const w of Object.values(cluster.workers)) w.kill();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
} else {
  const warden = new RateWarden({
    redis: { host: process.env.REDIS_HOST ?? '127.0.0.1', port: Number(process.env.REDIS_PORT ?? 6379), timeoutMs: 1000 },
  });
  const limit = rateLimit(warden, {
    name: 'shared',
    maxTokens: 10,
    refillTimeMs: 60_000,
    distributedKey: process.env.BUDGET, // + the client key
  });
  http.createServer((req, res) => {
    if (!limit.admit(req, res)) return;
    res.end(`served by worker ${process.pid}`);
  }).listen(port, '127.0.0.1');
}
