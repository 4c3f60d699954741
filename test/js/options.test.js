'use strict';
// The constructor's options as lib/options.js reads them: which keys, how
// often and in what order, seen through proxies that record every trap.
const test = require('node:test');
const assert = require('node:assert/strict');
const { RateWarden } = require('../..');

// A proxy over `target` that logs `has name` and `get name` for every key,
// nested objects wrapped the same way under their path.
function recorded(target, log, path = '') {
  return new Proxy(target, {
    has(t, k) {
      log.push(`has ${path}${String(k)}`);
      return k in t;
    },
    get(t, k) {
      log.push(`get ${path}${String(k)}`);
      const v = t[k];
      return v !== null && typeof v === 'object' && !Array.isArray(v) ? recorded(v, log, `${path}${String(k)}.`) : v;
    },
  });
}

test('each option is read once, in order, and nats is never read after a Redis failure', () => {
  const log = [];
  const options = recorded({
    bucketCount: 2048,
    redis: { host: '127.0.0.1', port: 1, prefix: 'p:', timeoutMs: 2000 },
    nats: { servers: 'nats://127.0.0.1:1' },
  }, log);
  assert.throws(() => new RateWarden(options), (err) => err.constructor === Error && /^Redis connection failed: /.test(err.message));
  assert.deepEqual(log, [
    'has bucketCount', 'get bucketCount', 'has sharedMemory', 'has fleet', 'has redis', 'get redis',
    'has redis.host', 'get redis.host', 'has redis.port', 'get redis.port', 'has redis.prefix', 'get redis.prefix',
    'has redis.timeoutMs', 'get redis.timeoutMs', 'has redis.username', 'has redis.password', 'has redis.db',
    'has redis.onStoreError',
  ]);
});

test('presence is the in operator, functions and arrays are objects, null is not', () => {
  const inherited = Object.create({ bucketCount: 1000 });
  assert.throws(() => new RateWarden(inherited), { message: 'bucketCount must be at least 1024' });
  const fn = Object.assign(() => {}, { bucketCount: 1000 });
  assert.throws(() => new RateWarden(fn), { message: 'bucketCount must be at least 1024' });
  const array = Object.assign([], { bucketCount: 1000 });
  assert.throws(() => new RateWarden(array), { message: 'bucketCount must be at least 1024' });
  // A redis given as a function or an array is an object too: its port is checked.
  for (const redis of [Object.assign(() => {}, { port: '1' }), Object.assign([], { port: '1' })]) {
    assert.throws(() => new RateWarden({ redis }), { name: 'TypeError', message: 'redis.port must be a number' });
  }
  for (const redis of [null, true, 'redis://127.0.0.1:1', 6379]) {
    assert.equal(new RateWarden({ redis }).getStoreStats().storeErrors, 0);  // no store
  }
});

test('the options reader is installed once and the class keeps its shape', () => {
  assert.throws(() => RateWarden[Symbol.for('ratewarden.options')](() => ({}), () => undefined),
    { message: 'ratewarden: the options readers are installed already' });
  assert.throws(() => RateWarden[Symbol.for('ratewarden.options')](1, 2), { name: 'TypeError' });
  assert.equal(RateWarden.name, 'RateWarden');
  assert.throws(() => RateWarden({}), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  class Sub extends RateWarden {}
  const sub = new Sub({ bucketCount: 2048 });
  assert.ok(sub instanceof RateWarden);
  assert.equal(sub.createLimiter('k', 1, 1000), true);
});
