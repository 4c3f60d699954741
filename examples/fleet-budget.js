'use strict';
// Several processes on one fleet budget: 100 jobs a minute for the whole
// fleet, however many processes run. Each process spends from a lease that it
// refills through its own Redis client, so no decision waits on the network
// unless the lease is empty, and the fleet together never admits more than
// the budget.
//
//   REDIS_HOST=127.0.0.1 REDIS_PORT=6379 PROCESSES=4 node examples/fleet-budget.js
const { fork } = require('node:child_process');
const Redis = require('ioredis');
const { RateWarden } = require('ratewarden');
const { redisFleet } = require('ratewarden/fleet');

const BUDGET = 100;
const host = process.env.REDIS_HOST ?? '127.0.0.1';
const redisPort = Number(process.env.REDIS_PORT ?? 6379);

async function worker(bucket) {
  const client = new Redis(redisPort, host);
  const warden = new RateWarden({ fleet: redisFleet(client, { timeoutMs: 500 }) });
  warden.createLimiter('jobs', BUDGET, 60000, false, 0, 0, bucket);
  let done = 0;
  // Offers twice the whole budget: the rest must be refused.
  for (let i = 0; i < 2 * BUDGET; i++) {
    if (await warden.acquire('jobs')) done++;
  }
  await warden.close(); // unspent lease tokens go back to the fleet
  client.disconnect(); // the client is ours: close() leaves it open
  process.send(done);
}

if (process.argv[2] === 'worker') {
  worker(process.argv[3]);
} else {
  const processes = Number(process.env.PROCESSES ?? 4);
  const bucket = `example:jobs:${process.pid}`;
  const counts = [];
  for (let i = 0; i < processes; i++) {
    const child = fork(__filename, ['worker', bucket]);
    child.on('message', (n) => {
      counts.push(n);
      console.log(`process ${child.pid} ran ${n} jobs`);
      if (counts.length === processes) {
        console.log(`${processes} processes ran ${counts.reduce((a, b) => a + b, 0)} jobs of a budget of ${BUDGET}`);
      }
    });
  }
}
