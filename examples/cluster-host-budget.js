'use strict';
// An Express app under `cluster` with four workers that share per-client
// limits through one host table: a client gets 5 requests every 30 seconds
// from the whole machine, whichever worker serves it.
//
//   node examples/cluster-host-budget.js       (PORT=8080 node examples/cluster-host-budget.js)
//   for i in $(seq 8); do curl -s http://127.0.0.1:3000/; echo; done
const cluster = require('node:cluster');
const { RateWarden } = require('ratewarden');

const WORKERS = 4;
// One table per run of this example; a service would use a fixed name.
const tableName = process.env.TABLE_NAME || `cluster-example-${process.pid}`;

if (cluster.isPrimary) {
  // The primary creates the table once, sized for the clients it expects;
  // the workers then open it by name and take its capacity.
  new RateWarden({ sharedMemory: { name: tableName, bucketCount: 10_000 } }).close();
  let listening = 0;
  cluster.on('listening', (worker, address) => {
    if (++listening === WORKERS) console.log(`listening on http://127.0.0.1:${address.port}`);
  });
  for (let i = 0; i < WORKERS; i++) cluster.fork({ TABLE_NAME: tableName });

  const stop = () => {
    for (const worker of Object.values(cluster.workers)) worker.process.kill();
    // The object outlives its processes unless removed.
    RateWarden.unlinkSharedMemory(tableName);
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
} else {
  const express = require('express');
  const { rateLimit } = require('ratewarden/http');

  const warden = new RateWarden({ sharedMemory: { name: tableName } });
  const app = express();
  app.use(rateLimit(warden, { name: 'api', maxTokens: 5, refillTimeMs: 30_000 }));
  app.get('/', (req, res) => {
    res.json({ worker: process.pid });
  });
  app.listen(Number(process.env.PORT ?? 3000), '127.0.0.1');
}
