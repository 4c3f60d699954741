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
