'use strict';
// Odd values in every argument position, the options and `this`: each call
// returns or throws as the calling conventions say, and the process survives.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const driver = path.join(__dirname, '..', 'support', 'random-input-driver.js');

for (const seed of [1, 20240607]) {
  test(`150,000 calls with odd values (seed ${seed}) neither crash nor break a convention`, () => {
    const run = spawnSync(process.execPath, [driver, '--seed', String(seed), '--calls', '150000'], {
      encoding: 'utf8',
      maxBuffer: 16 << 20,
      timeout: 600000,
    });
    assert.equal(run.signal, null, `driver died by ${run.signal}\n${run.stderr}`);
    const last = run.stdout.trim().split('\n').pop() || '{}';
    let report;
    try { report = JSON.parse(last); } catch { assert.fail(`no report from the driver:\n${run.stdout}\n${run.stderr}`); }
    assert.deepEqual(report.failures, [], JSON.stringify(report.failures, null, 2));
    assert.equal(run.status, 0, run.stderr);
    assert.equal(report.calls, 150000);
  });
}
