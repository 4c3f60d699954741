#!/usr/bin/env node
'use strict';
// How often a caller that reads process.hrtime sees the limiter's clock
// behind its own, in three situations, each tried N times (300 by default):
//
//   node bench/clock-trials.js [N] [--host]   (--host: on a host table)
//
// - reset: after createLimiter('r', 1, 7) and one tryRequest, wait until
//   process.hrtime reaches the reported "reset", then tryRequest: refused?
// - stamp: the creation time ("reset" − refillTimeMs right after
//   createLimiter) earlier than a process.hrtime reading taken before the call?
// - retryAfter: a 1,000 ms block started and queried within one millisecond
//   of process.hrtime: no "retryAfter" 1?
// The last two start right after process.hrtime has entered a new millisecond,
// where a clock that lags shows; the first does so by its nature.
//
// Prints one JSON object: the count of each fault out of its trials.
const { RateWarden } = require('..');

const trials = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 300;
const hrMs = () => Number(process.hrtime.bigint() / 1000000n);

// Waits, bounded, for process.hrtime to enter a new millisecond: a clock
// that lags shows most plainly right after the caller's clock has ticked.
function pause() {
  const from = hrMs();
  const giveUp = from + 5;
  let now = from;
  while (now === from && now < giveUp) now = hrMs();
}

const host = process.argv.includes('--host');
const w = host
  ? new RateWarden({ sharedMemory: { name: `clock-trials-${process.pid}`, bucketCount: 1024 } })
  : new RateWarden();
const faults = { reset: 0, stamp: 0, retryAfter: 0, retryAfterTrials: 0 };
for (let i = 0; i < trials; i++) {
  // A host table keeps a live limiter that is created again with the same
  // settings: each trial removes it first, so that it starts afresh.
  pause();
  w.removeLimiter('r');
  w.createLimiter('r', 1, 7);
  w.tryRequest('r');
  const reset = w.getRateLimitInfo('r').reset;
  const giveUp = hrMs() + 1000;
  while (hrMs() < reset && hrMs() < giveUp);
  if (!w.tryRequest('r')) faults.reset++;

  pause();
  w.removeLimiter('c');
  const before = hrMs();
  w.createLimiter('c', 1, 1e9);
  if (w.getRateLimitInfo('c').reset - 1e9 < before) faults.stamp++;

  // Retried until start and query fall within one millisecond (bounded).
  for (let attempt = 0; attempt < 20; attempt++) {
    w.removeLimiter('b');
    pause();
    w.createLimiter('b', 1, 60000, false, 1000);
    const from = hrMs();
    w.tryRequest('b');
    w.tryRequest('b');
    const info = w.getRateLimitInfo('b');
    if (hrMs() !== from) continue;
    faults.retryAfterTrials++;
    if (info.retryAfter !== 1) faults.retryAfter++;
    break;
  }
}
if (host) {
  w.close();
  RateWarden.unlinkSharedMemory(`clock-trials-${process.pid}`);
}
console.log(JSON.stringify({ table: host ? 'host' : 'process', trials, ...faults }));
