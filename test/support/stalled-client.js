'use strict';
// Child of stalled-server.test.js: builds an instance against a server that
// accepts and never answers, and reports what each step decided and how long
// it held the thread.
//   node stalled-client.js PORT TIMEOUT_MS
const path = require('node:path');
const { RateWarden } = require(path.join(__dirname, '..', '..'));

const [port, timeoutMs] = process.argv.slice(2).map(Number);
const timed = (fn) => {
  const t = process.hrtime.bigint();
  const value = fn();
  return { value, ms: Number(process.hrtime.bigint() - t) / 1e6 };
};
const built = timed(() => new RateWarden({ redis: { host: '127.0.0.1', port, timeoutMs } }));
const w = built.value;
w.createLimiter('window', 2, 3600000, false, 0, 0, 'stalled');
w.createLimiter('sliding', 1, 3600000, true, 0, 0, 'stalled');
const steps = [];
for (const key of ['window', 'window', 'window', 'sliding', 'sliding']) {
  const r = timed(() => w.tryRequest(key));
  steps.push({ key, allowed: r.value, ms: r.ms });
}
// Past the one-a-second reconnect pacing, so the next call dials the silent
// server again and waits for it once more.
Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1200);
for (const key of ['window', 'sliding']) {
  const r = timed(() => w.tryRequest(key));
  steps.push({ key, allowed: r.value, ms: r.ms });
}
const info = timed(() => w.getRateLimitInfo('window'));
process.stdout.write(JSON.stringify({ constructionMs: built.ms, steps, infoMs: info.ms, stats: w.getStats() }));
