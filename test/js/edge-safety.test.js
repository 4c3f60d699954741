'use strict';
// What plain JavaScript can do to the add-on's memory and counters through
// its internals: arrays moved or resized under a bound decider, internal
// functions given any value, counters pushed to their ends.
const test = require('node:test');
const assert = require('node:assert/strict');
const { RateWarden } = require('../..');

const DECIDER = Symbol.for('ratewarden.decider');
const detachedOrShrunk = { name: 'TypeError', message: /detached or shrunk/ };

test('a decider whose array was detached refuses instead of writing into freed memory', () => {
  const warden = new RateWarden();
  warden.createLimiter('k', 5, 1000);
  const detaches = [(a) => structuredClone(a.buffer, { transfer: [a.buffer] })];
  if (typeof ArrayBuffer.prototype.transfer === 'function') detaches.push((a) => a.buffer.transfer());
  for (const detach of detaches) {
    const out = new Float64Array(13);
    const decide = warden[DECIDER](out);
    assert.equal(decide('k'), true);
    assert.equal(out[0], 5);
    detach(out);
    assert.equal(out.length, 0);
    assert.throws(() => decide('k'), detachedOrShrunk);
    assert.throws(() => decide('k'), detachedOrShrunk);  // and again: nothing was kept
  }
  assert.equal(warden.getTokens('k'), 5 - detaches.length);  // the refused calls decided nothing
});

test('a decider over a resizable buffer follows it, and refuses once it is too short', () => {
  const warden = new RateWarden();
  warden.createLimiter('k', 5, 1000);
  const buffer = new ArrayBuffer(13 * 8, { maxByteLength: 64 * 8 });
  const out = new Float64Array(buffer);  // tracks the buffer's length
  const decide = warden[DECIDER](out);
  buffer.resize(64 * 8);
  assert.equal(decide('k'), true);
  assert.equal(out[1], 4);
  buffer.resize(0);
  assert.throws(() => decide('k'), detachedOrShrunk);
  buffer.resize(12 * 8);
  assert.throws(() => decide('k'), detachedOrShrunk);
  buffer.resize(13 * 8);
  assert.equal(decide('k'), true);
  assert.equal(out[1], 3);

  const fixed = new Float64Array(new ArrayBuffer(16 * 8, { maxByteLength: 32 * 8 }), 0, 13);
  const decideFixed = warden[DECIDER](fixed);
  fixed.buffer.resize(8);  // the fixed view is now out of bounds
  assert.throws(() => decideFixed('k'), detachedOrShrunk);
});

test('a policy\'s array is written where its view lies, and a detached or shrunk one refuses', () => {
  const warden = new RateWarden();
  const POLICY = Symbol.for('ratewarden.policy');
  const views = [
    () => new Float64Array(new ArrayBuffer(16 * 8), 8 * 8, 8),  // past the buffer's start
    () => new Float64Array(new ArrayBuffer(8 * 8, { maxByteLength: 16 * 8 })),
  ];
  views.forEach((make, i) => {
    const out = make();
    const decide = warden[POLICY](`raw${i}`, 5, 1000, false, 0, 0, 10, false, 0, out)[1];
    assert.equal(decide('k'), true);
    assert.equal(out[1], 4);
    if (out.buffer.resizable) {
      out.buffer.resize(7 * 8);
      assert.throws(() => decide('k'), detachedOrShrunk);
      out.buffer.resize(8 * 8);
      assert.equal(decide('k'), true);
      assert.equal(out[1], 3);
    }
    structuredClone(out.buffer, { transfer: [out.buffer] });
    assert.throws(() => decide('k'), detachedOrShrunk);
  });
  assert.throws(() => warden[POLICY]('shared', 5, 1000, false, 0, 0, 10, false, 0, new Float64Array(new SharedArrayBuffer(64))),
    { name: 'TypeError', message: /Float64Array of 8/ });
});

// A fleet on a client that never connects: the internals are reached, no store is.
function fleetWarden() {
  const Redis = require('ioredis');
  const { redisFleet } = require('../../lib/fleet');
  const client = new Redis({ lazyConnect: true, host: '127.0.0.1', port: 1, maxRetriesPerRequest: 0 });
  const warden = new RateWarden({ fleet: redisFleet(client) });
  return { warden, done: () => { warden[Symbol.for('ratewarden.close')](); client.disconnect(); } };
}

test('the internal functions refuse arguments of the wrong type', () => {
  const idle = Symbol.for('ratewarden.fleet.idle');
  const grant = Symbol.for('ratewarden.fleet.grant');
  const request = Symbol.for('ratewarden.fleet.request');
  const counters = Symbol.for('ratewarden.fleet.counters');
  const wrong = { name: 'TypeError', message: 'Wrong arguments' };
  const plain = new RateWarden();
  const { warden, done } = fleetWarden();
  for (const w of [plain, warden]) {
    for (const bad of [undefined, null, '1', {}, 1n, Symbol('x')]) {
      assert.throws(() => w[idle](bad), wrong);
      assert.throws(() => w[counters](bad), wrong);
      assert.throws(() => w[grant]('k', bad, 0, 0, 0, 0), wrong);
      if (typeof bad !== 'string') assert.throws(() => w[request](bad), wrong);
    }
    assert.throws(() => w[grant](), wrong);
    // Extremes of the clock arithmetic saturate (UBSan would report a wrap).
    for (const ms of [-(2 ** 63), 2 ** 63, -Infinity, Infinity, NaN, -1]) assert.ok(Array.isArray(w[idle](ms)));
  }
  done();
});

test('fleet counters saturate at their top instead of wrapping', () => {
  const { warden, done } = fleetWarden();
  const counters = Symbol.for('ratewarden.fleet.counters');
  for (let i = 0; i < 4; i++) warden[counters](2 ** 63, 2 ** 63);
  const stats = warden.getStoreStats();
  assert.equal(stats.storeErrors, 2 ** 64);
  assert.equal(stats.tokensGivenBack, 2 ** 64);
  done();
});
