'use strict';
// Instances that are dropped give their memory back: a thousand of them,
// each with a grown table, removed slots, lists and counters (one in ten
// with a Redis and one in ten with a NATS connection), leave resident
// memory where it was. The bound is loose; a leak of the tables alone would be
// hundreds of megabytes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

test('creating and dropping 1,000 instances leaves resident memory flat', (t) => {
  const run = path.join(__dirname, '..', 'support', 'memory-run.js');
  const out = execFileSync(process.execPath, ['--expose-gc', run, '--instances', '1000', '--servers'], { encoding: 'utf8', timeout: 300000 });
  const { beforeMb, afterMb } = JSON.parse(out.trim().split('\n').pop());
  t.diagnostic(`resident ${beforeMb} MB after warm-up, ${afterMb} MB after 1,000 more instances`);
  assert.ok(afterMb - beforeMb < 64, `resident memory grew from ${beforeMb} MB to ${afterMb} MB`);
});

// Each instance tells the collector what its table holds, so instances that
// a program merely drops are collected for their tables' sake, without any
// explicit gc(): their small JavaScript objects, made with hardly any other
// garbage around them, would never ask for a collection. Unreported, the 100
// dropped tables here (4 MB written each) stayed resident: 410 MB against 86.
test('dropped instances with written tables are collected without an explicit gc', () => {
  const script = `
    const { RateWarden } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const { setImmediate: tick } = require('node:timers/promises');
    (async () => {
      const keys = Array.from({ length: 40000 }, (_, k) => 'k' + k);
      const before = process.memoryUsage().rss;
      let peak = before;
      const recent = [];
      for (let i = 0; i < 100; i++) {
        const rw = new RateWarden({ bucketCount: 65536 });
        for (const k of keys) rw.createLimiter(k, 5, 1000);
        recent[i % 4] = rw;
        peak = Math.max(peak, process.memoryUsage().rss);
        await tick();
      }
      process.stdout.write(JSON.stringify({ growthMb: (peak - before) / 2 ** 20 }));
    })();`;
  const out = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 300000 });
  const { growthMb } = JSON.parse(out);
  assert.ok(growthMb < 250, `resident memory grew by ${growthMb.toFixed(0)} MB`);
});
