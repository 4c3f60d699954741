'use strict';
// Two RateWarden instances, standing for two servers, share one tenant's
// budget through a NATS JetStream key-value bucket: 5 requests between
// them, however the requests fall.
//
//   NATS_URL=nats://127.0.0.1:4222 node examples/nats.js     (nats-server -js must run)
//
// The count lives in the bucket "rate-limits" under "rl_" + the key, with
// ":" written as "_" (here rl_tenant_acme_<pid>). Each change is a read and a
// write conditional on the revision read, retried when another writer came
// first. If the server cannot be reached, a request that needs the shared
// count is refused (Redis, by contrast, lets the local bucket decide).
const { RateWarden } = require('ratewarden');

const servers = process.env.NATS_URL ?? process.argv[2] ?? 'nats://127.0.0.1:4222';
const key = `tenant:acme:${process.pid}`; // a fresh count for every run
const east = new RateWarden({ nats: { servers } });
const west = new RateWarden({ nats: { servers } });
for (const w of [east, west]) w.createLimiter('acme', 5, 60_000, false, 0, 0, key);

let admitted = 0;
const line = [];
for (let i = 0; i < 12; i++) {
  const [name, w] = i % 3 === 2 ? ['west', west] : ['east', east];
  const ok = w.tryRequest('acme');
  if (ok) admitted++;
  line.push(`${name}:${ok ? 'ok' : 'no'}`);
}
console.log(line.join(' '));
console.log(`${admitted} of 12 requests admitted between the two instances (shared budget 5, local buckets 5 each)`);
