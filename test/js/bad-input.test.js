'use strict';
// Every odd JavaScript value in every argument position of every method, in
// the options of the constructor and as `this`: each call gives the
// documented result or the documented exception, and the process survives.
const test = require('node:test');
const assert = require('node:assert/strict');
const { RateWarden } = require('../..');

const LONG = 3_600_000;
const BOOM = new Error('trap ran');
const boom = () => { throw BOOM; };

const trapsThatThrow = Object.fromEntries(['get', 'set', 'has', 'ownKeys', 'getOwnPropertyDescriptor',
  'defineProperty', 'deleteProperty', 'getPrototypeOf', 'setPrototypeOf', 'isExtensible',
  'preventExtensions', 'apply', 'construct'].map((t) => [t, boom]));
const revoked = Proxy.revocable({}, {});
revoked.revoke();
const getterBomb = Object.defineProperties({}, Object.fromEntries(
  ['bucketCount', 'redis', 'nats', 'valueOf', 'toString', Symbol.toPrimitive, 'length']
    .map((k) => [k, { get: boom, enumerable: true }])));

// [label, value, what `new RateWarden(value)` does: 'instance' or the thrown value]
const ODD = [
  ['undefined', undefined, 'instance'],
  ['null', null, 'instance'],
  ['true', true, 'instance'],
  ['false', false, 'instance'],
  ['0', 0, 'instance'],
  ['-0', -0, 'instance'],
  ['NaN', NaN, 'instance'],
  ['Infinity', Infinity, 'instance'],
  ['-Infinity', -Infinity, 'instance'],
  ['2**64', 2 ** 64, 'instance'],
  ['-(2**64)', -(2 ** 64), 'instance'],
  ['2**53+2', 2 ** 53 + 2, 'instance'],
  ['1e308', 1e308, 'instance'],
  ['5e-324', 5e-324, 'instance'],
  ['0.5', 0.5, 'instance'],
  ['-1.5', -1.5, 'instance'],
  ['4096.7', 4096.7, 'instance'],
  ["''", '', 'instance'],
  ["'k'", 'k', 'instance'],
  ["'1000'", '1000', 'instance'],
  ["'\\0'", '\0', 'instance'],
  ["'k\\0'", 'k\0', 'instance'],
  ['lone high surrogate', '\uD800', 'instance'],
  ['lone low surrogate in text', 'a\uDC00b', 'instance'],
  ['lone surrogate at the end of the stack buffer', `${'x'.repeat(252)}\uD83D`, 'instance'],
  ['pair across the end of the stack buffer', `${'x'.repeat(252)}\uD83D\uDE00`, 'instance'],
  ['a megabyte string', 'é'.repeat(1 << 19), 'instance'],
  ['{}', {}, 'instance'],
  ['[]', [], 'instance'],
  ['[1]', [1], 'instance'],
  ["new String('k')", new String('k'), 'instance'],
  ['new Number(1000)', new Number(1000), 'instance'],
  ['new Boolean(true)', new Boolean(true), 'instance'],
  ['Object.create(null)', Object.create(null), 'instance'],
  ['symbol', Symbol('k'), 'instance'],
  ['10n', 10n, 'instance'],
  ['-(2n**70n)', -(2n ** 70n), 'instance'],
  ['function', function k() {}, 'instance'],
  ['class', class K {}, 'instance'],
  ['Date', new Date(0), 'instance'],
  ['RegExp', /k/, 'instance'],
  ['Map', new Map([['bucketCount', 1]]), 'instance'],
  ['RateWarden instance', new RateWarden(), 'instance'],
  ['RateWarden itself', RateWarden, 'instance'],
  ['object with throwing getters', getterBomb, BOOM],
  ['proxy whose traps throw', new Proxy({}, trapsThatThrow), BOOM],
  ['function proxy whose traps throw', new Proxy(() => {}, trapsThatThrow), BOOM],
  ['revoked proxy', revoked.proxy, TypeError],
];

// A number `cost` must be a positive safe integer; anything else of type
// number is refused before the call does anything.
function costCheck(value) {
  return Number.isSafeInteger(value) && value >= 1 ? null : 'cost must be a positive safe integer';
}

// Per method: argument types in order, how many are required, the message
// for a wrong one, and a valid call. Defaults stand in for optional ones.
const METHODS = {
  createLimiter: { types: ['string', 'number', 'number', 'boolean', 'number', 'number', 'string'],
    required: 3, message: 'Wrong arguments', args: ['new', 5, LONG, true, 10, 10, 'shared'],
    defaults: [, , , false, 0, 0, ''] },
  removeLimiter: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['k'] },
  tryRequest: { types: ['string', 'string', 'number'], required: 1, message: 'Wrong arguments', args: ['k', 'foe', 1],
    defaults: [, '', 1], checks: { 2: costCheck } },
  tryRequestWithInfo: { types: ['string', 'string', 'number'], required: 1, message: 'Wrong arguments',
    args: ['k', 'foe', 1], defaults: [, '', 1], checks: { 2: costCheck } },
  getTokens: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['k'] },
  getCurrentLimit: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['k'] },
  getRateLimitInfo: { types: ['string'], required: 1, message: 'String expected', args: ['k'] },
  addPenalty: { types: ['string', 'number'], required: 2, message: 'Wrong arguments', args: ['k', 3] },
  removePenalty: { types: ['string', 'number'], required: 2, message: 'Wrong arguments', args: ['k', 3] },
  addToWhitelist: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['friend'] },
  addToBlacklist: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['friend'] },
  removeFromWhitelist: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['friend'] },
  removeFromBlacklist: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['foe'] },
  isWhitelisted: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['friend'] },
  isBlacklisted: { types: ['string'], required: 1, message: 'Wrong arguments', args: ['foe'] },
  getStats: { types: [], required: 0, args: [] },
  resetStats: { types: [], required: 0, args: [] },
};

function fixture() {
  const rw = new RateWarden({ bucketCount: 1024 });
  rw.createLimiter('k', 5, LONG, false, 0, 10);
  rw.addPenalty('k', 5);
  rw.tryRequest('k');
  rw.addToWhitelist('friend');
  rw.addToBlacklist('foe');
  return rw;
}

// What a call returned or threw, and what the instance looks like after it.
function outcome(name, args, probes) {
  const rw = fixture();
  let result;
  try {
    const value = rw[name](...args);
    const isInfo = name === 'getRateLimitInfo' || name === 'tryRequestWithInfo';
    result = { value: isInfo ? { ...value, reset: typeof value.reset } : value };
  } catch (err) {
    result = { threw: err?.constructor?.name, message: err?.message };
  }
  const state = probes.map((p) => [p, rw.getTokens(p), rw.getCurrentLimit(p), rw.isWhitelisted(p),
    rw.isBlacklisted(p), rw.getRateLimitInfo(p).remaining, rw.tryRequest(p)]);
  return { result, state, stats: rw.getStats() };
}

// The value the core receives for a value that passes its type test.
function canonical(value) {
  if (typeof value === 'number') {
    return Number.isFinite(value) ? Math.max(-(2 ** 63), Math.min(2 ** 63, Math.trunc(value))) : 0;
  }
  if (typeof value === 'string') return value.toWellFormed();
  return value;
}

const probesFor = (v) => ['k', 'new', 'friend', 'foe', ''].concat(typeof v === 'string' ? [v] : []);
const describe = (name, args) => `${name}(${args.map((a) => (typeof a === 'string' ? JSON.stringify(a.slice(0, 12)) : typeof a)).join(', ')})`;

test('every odd value in every argument position', () => {
  for (const [name, sig] of Object.entries(METHODS)) {
    // One position past the signature checks that extra arguments are ignored.
    for (let pos = 0; pos <= sig.types.length; pos++) {
      for (const [label, value] of ODD) {
        const args = sig.args.slice();
        args[pos] = value;
        const what = `${name} position ${pos}: ${label}`;
        const type = sig.types[pos];
        const probes = probesFor(value);
        const got = outcome(name, args, probes);
        let want;
        if (type === undefined) {
          want = outcome(name, sig.args, probes);
        } else if (typeof value !== type) {
          if (pos < sig.required) {
            assert.deepEqual(got.result, { threw: 'TypeError', message: sig.message }, what);
            want = outcome('getStats', [], probes);
            want.result = got.result;
          } else {
            const withDefault = sig.args.slice();
            withDefault[pos] = sig.defaults[pos];
            want = outcome(name, withDefault, probes);
          }
        } else if (sig.checks?.[pos]?.(value)) {
          assert.deepEqual(got.result, { threw: 'TypeError', message: sig.checks[pos](value) }, what);
          want = outcome('getStats', [], probes);
          want.result = got.result;
        } else {
          const canon = args.slice();
          canon[pos] = canonical(value);
          want = outcome(name, canon, probes.map(canonical));
          want.state.forEach((row, i) => { row[0] = probes[i]; });
          if (got.result.threw) {
            assert.equal(got.result.threw, 'Error', `${what}: ${got.result.message}`);
          }
        }
        assert.deepEqual(got, want, `${what} — ${describe(name, args)}`);
      }
    }
  }
});

test('every odd value as this', () => {
  const strangers = ODD.map(([label, value]) => [label, value])
    .filter(([label]) => label !== 'RateWarden instance')
    .concat([['Object.create(RateWarden.prototype)', Object.create(RateWarden.prototype)],
      ['a subclass prototype', class extends RateWarden {}.prototype]]);
  for (const [name, sig] of Object.entries(METHODS)) {
    for (const [label, self] of strangers) {
      assert.throws(() => RateWarden.prototype[name].apply(self, sig.args), TypeError, `${name} on ${label}`);
    }
  }
});

test('every odd value as the options, and as each option', () => {
  for (const [label, value, expected] of ODD) {
    if (expected === 'instance') {
      const rw = new RateWarden(value);
      assert.equal(rw.createLimiter('k', 1, LONG), true, label);
      assert.equal(rw.tryRequest('k'), true, label);
      assert.equal(rw.tryRequest('k'), false, label);
    } else {
      assert.throws(() => new RateWarden(value), expected, label);
    }

    // As bucketCount: a number is checked, anything else is ignored unread.
    let want = 'instance';
    if (typeof value === 'number') {
      const count = canonical(value);
      if (count < 1024) want = 'bucketCount must be at least 1024';
      else if (count >= 2 ** 32) want = 'bucketCount must be below 4294967296';
    }
    if (want === 'instance') {
      assert.equal(new RateWarden({ bucketCount: value }).createLimiter('k', 1, LONG), true, label);
    } else {
      assert.throws(() => new RateWarden({ bucketCount: value }), { name: 'Error', message: want }, label);
    }

    // As a backend: anything but an object is ignored. Objects would start
    // a connection and are tested with the back ends.
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
      for (const key of ['redis', 'nats']) {
        assert.equal(new RateWarden({ [key]: value }).tryRequest('k'), false, `${key}: ${label}`);
      }
    }
  }
});
