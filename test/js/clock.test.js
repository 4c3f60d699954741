'use strict';
// The add-on's clock against process.hrtime: a time it reports is never
// before a reading the caller took before the call, so that a caller can hold
// it to that time. Only orders are asserted: readings taken before and after
// each call, never a duration.
const test = require('node:test');
const assert = require('node:assert/strict');
const { RateWarden } = require('../..');

const hrMs = () => Number(process.hrtime.bigint() / 1000000n);

// Waits, bounded, until process.hrtime enters a new millisecond: a clock
// that lags shows right after the caller's clock has ticked.
function nextMillisecond() {
  const from = hrMs();
  for (let i = 0; i < 1e7 && hrMs() === from; i++);
}

let counter = 0;
const tables = {
  'in-process table': () => new RateWarden(),
  'host table': (t) => {
    const name = `rwclock-${process.pid}-${++counter}`;
    t.after(() => RateWarden.unlinkSharedMemory(name));
    const warden = new RateWarden({ sharedMemory: { name, bucketCount: 1024 } });
    t.after(() => warden.close());
    return warden;
  },
};

for (const [table, open] of Object.entries(tables)) {
  test(`${table}: stamps never precede a reading taken before the call`, (t) => {
    const w = open(t);
    for (let i = 0; i < 200; i++) {
      w.removeLimiter('created');
      nextMillisecond();
      const before = hrMs();
      w.createLimiter('created', 1, 1e9);
      // A whole window not over: reset - refillTimeMs is the creation time.
      const created = w.getRateLimitInfo('created').reset - 1e9;
      assert.ok(created >= before, `created at ${created}, before the reading ${before}`);

      // A continuous limiter refills to the time of the query.
      w.removeLimiter('queried');
      w.createLimiter('queried', 5, 1000, true);
      nextMillisecond();
      const asked = hrMs();
      const queried = w.getRateLimitInfo('queried').reset - 1000;
      const after = hrMs();
      assert.ok(queried >= asked, `queried at ${queried}, before the reading ${asked}`);
      assert.ok(queried <= after + 1, `queried at ${queried}, more than 1 ms after ${after}`);
    }
  });

  test(`${table}: a tryRequest once process.hrtime has reached "reset" is admitted`, (t) => {
    const w = open(t);
    for (let i = 0; i < 40; i++) {
      w.removeLimiter('r');
      w.createLimiter('r', 1, 7);
      assert.equal(w.tryRequest('r'), true);
      const { reset } = w.getRateLimitInfo('r');
      for (let spins = 0; spins < 1e8 && hrMs() < reset; spins++);
      assert.ok(hrMs() >= reset);
      assert.equal(w.tryRequest('r'), true, `trial ${i}: refused at or after reset ${reset}`);
    }
  });

  test(`${table}: a block of N whole seconds read in its first millisecond reports retryAfter N`, (t) => {
    const w = open(t);
    for (const seconds of [1, 2, 5]) {
      let seen = 0;
      // Only the trials whose start and query fall within one millisecond
      // count; on a loaded machine some do not.
      for (let attempt = 0; attempt < 400 && seen < 20; attempt++) {
        w.removeLimiter('b');
        w.createLimiter('b', 1, 60000, false, seconds * 1000);
        nextMillisecond();
        const from = hrMs();
        w.tryRequest('b');
        w.tryRequest('b');
        const info = w.getRateLimitInfo('b');
        if (hrMs() !== from) continue;
        seen++;
        assert.equal(info.blocked, true);
        assert.equal(info.retryAfter, seconds, `a ${seconds} s block read at once: ${JSON.stringify(info)}`);
      }
      if (seen === 0) t.diagnostic(`no ${seconds} s trial fell within one millisecond`);
    }
  });
}
