'use strict';
// One hammering process of the soak: admits requests on one shared budget as
// fast as it can, in short bursts between which it reports its counts to the
// parent. Any exception that reaches JavaScript is counted, never thrown.
//   node worker.js redis|nats PORT DISTRIBUTED_KEY
const path = require('node:path');
const { RateWarden } = require(path.join(__dirname, '..', '..'));

const [backend, port, distributedKey] = process.argv.slice(2);
const options = backend === 'redis'
  ? { redis: { host: '127.0.0.1', port: Number(port), timeoutMs: 1000 } }
  : { nats: { servers: `nats://127.0.0.1:${port}` } };

let rw;
try {
  rw = new RateWarden(options);
} catch (err) {
  process.send({ fatal: `construction failed: ${err.message}` });
  process.exit(1);
}
// A local bucket that never runs dry and never refills within the run, so that
// every refusal comes from the shared count and every admission while the
// server is away is a local decision.
rw.createLimiter('soak', 1e12, 2 ** 40, false, 0, 0, distributedKey);

const counts = { allowed: 0, blocked: 0, jsErrors: 0, lastError: null, lastAllowedAt: 0, slowestCallMs: 0 };
let stopping = false;
process.on('message', (m) => { if (m === 'stop') stopping = true; });

let lastReport = 0;
function burst() {
  const end = Date.now() + 20;
  let now;
  do {
    const started = process.hrtime.bigint();
    try {
      if (rw.tryRequest('soak')) {
        counts.allowed++;
        counts.lastAllowedAt = Date.now();
      } else {
        counts.blocked++;
      }
    } catch (err) {
      counts.jsErrors++;
      counts.lastError = String(err && err.message);
    }
    const took = Number(process.hrtime.bigint() - started) / 1e6;
    if (took > counts.slowestCallMs) counts.slowestCallMs = took;
    now = Date.now();
  } while (now < end);
  if (stopping) {
    process.send({ final: true, at: now, ...counts, stats: rw.getStats() }, () => process.disconnect());
    return;
  }
  if (now - lastReport >= 50) {
    lastReport = now;
    process.send({ at: now, ...counts });
  }
  setImmediate(burst);
}
process.send({ ready: true });
setImmediate(burst);
