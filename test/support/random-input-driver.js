'use strict';
// Calls the constructor and the sixteen methods of RateWarden with values drawn
// from a table of odd ones, from a seeded generator, and checks each outcome
// against the calling conventions: the result of the right type (and the
// right value where a small model of keys, lists and counters knows it), or
// the exception with its exact message. Runs in a child process of
// random-input.test.js, which also sees a crash; prints one JSON line and
// exits 1 on the first failures.
//
//   node test/support/random-input-driver.js [--seed N] [--calls N]
const path = require('node:path');
const { RateWarden } = require(path.join(__dirname, '..', '..'));

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const seed = opt('--seed', 1) >>> 0;
const totalCalls = opt('--calls', 300000);

// mulberry32: small, seedable, good enough to pick from tables.
let state = seed;
function rand() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(rand() * list.length)];

// ------------------------------------------------------------ odd values

const TRAP = new Error('trap');  // what every hostile getter and trap throws
const throwing = () => { throw TRAP; };
const hostileHandler = {
  get: throwing, has: throwing, getOwnPropertyDescriptor: throwing, ownKeys: throwing,
  getPrototypeOf: throwing, set: throwing, defineProperty: throwing, apply: throwing,
};
const withGetter = (name, extra = {}) => Object.defineProperty({ ...extra }, name, { get: throwing, enumerable: true });

const numbers = [0, -0, 1, -1, 2, 3, 7, 10, 100, 1000, 1024, 1023, 2.9, -2.9, 0.5, -0.5, NaN, Infinity,
  -Infinity, 2 ** 31, 2 ** 32, 2 ** 53, 2 ** 53 + 2, 2 ** 63, -(2 ** 63), 2 ** 64, 1e308, -1e308,
  Number.MIN_VALUE, Number.EPSILON, Number.MAX_SAFE_INTEGER, Number.MIN_SAFE_INTEGER];
const strings = ['', 'a', 'b', 'A', ' a', 'a ', 'key', 'k\0ey', '\0', '\uD800', '\uDC00', '\uDBFF\uDFFF',
  '\uD83D\uDE00', 'é', 'e\u0301', '10', '1e3', 'x'.repeat(300), 'y'.repeat(65536), 'user:1'];
const others = [undefined, null, true, false, {}, [], ['a'], Object.create(null), new String('a'),
  new Number(5), new Boolean(true), Symbol('s'), 10n, -1n, 2n ** 70n, () => 1, function named() {},
  new Date(0), /re/, new Map(), Buffer.from('a'), new Proxy({}, hostileHandler),
  new Proxy(function f() {}, hostileHandler), withGetter('valueOf'), withGetter('toString'),
  { valueOf: throwing, toString: throwing }, Object.freeze({}), new Error('x')];
const values = [...numbers, ...numbers, ...strings, ...strings, ...strings, ...others];
const veryLong = 'z'.repeat(1 << 20);

function oddValue() {
  if (rand() < 0.0002) return veryLong;
  return pick(values);
}

// ------------------------------------------------------------ conventions

const methods = {
  createLimiter: { types: ['string', 'number', 'number'], msg: 'Wrong arguments', countMsg: 'Wrong number of arguments' },
  removeLimiter: { types: ['string'], msg: 'Wrong arguments' },
  tryRequest: { types: ['string'], msg: 'Wrong arguments' },
  tryRequestWithInfo: { types: ['string'], msg: 'Wrong arguments' },
  getTokens: { types: ['string'], msg: 'Wrong arguments' },
  getCurrentLimit: { types: ['string'], msg: 'Wrong arguments' },
  getRateLimitInfo: { types: ['string'], msg: 'String expected' },
  addPenalty: { types: ['string', 'number'], msg: 'Wrong arguments' },
  removePenalty: { types: ['string', 'number'], msg: 'Wrong arguments' },
  addToWhitelist: { types: ['string'], msg: 'Wrong arguments' },
  addToBlacklist: { types: ['string'], msg: 'Wrong arguments' },
  removeFromWhitelist: { types: ['string'], msg: 'Wrong arguments' },
  removeFromBlacklist: { types: ['string'], msg: 'Wrong arguments' },
  isWhitelisted: { types: ['string'], msg: 'Wrong arguments' },
  isBlacklisted: { types: ['string'], msg: 'Wrong arguments' },
  getStats: { types: [] },
  resetStats: { types: [] },
};
const names = Object.keys(methods);

// The core sees UTF-8 bytes: lone surrogates all become U+FFFD, so two JS
// strings can name one key.
const bytes = (s) => Buffer.from(s, 'utf8').toString('latin1');
const toInt64 = (n) => (Number.isFinite(n) ? Math.trunc(n) : 0);

class Model {
  constructor() {
    this.live = new Set();
    this.white = new Set();
    this.black = new Set();
    this.total = 0;
    this.allowed = 0;
  }
}

const failures = [];
const outcomes = { returned: 0, typeError: 0, coreError: 0, wrongThis: 0, constructed: 0, constructorThrew: 0 };
let calls = 0;
function fault(what, detail) {
  if (failures.length < 20) failures.push({ what, detail, call: calls });
}

function describe(v) {
  if (typeof v === 'string') return v.length > 40 ? `string(${v.length})` : JSON.stringify(v);
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'symbol') return 'symbol';
  if (typeof v === 'function') return 'function';
  if (v === null || typeof v !== 'object') return String(Object.is(v, -0) ? '-0' : v);
  try { return Object.prototype.toString.call(v); } catch { return 'proxy'; }
}

// What a call must give, from the calling conventions and the model: either
// { error, message, type } or { check(result) } that updates the model.
function expected(model, name, argv) {
  const rule = methods[name];
  const need = rule.types.length;
  if (argv.length < need) return { error: TypeError, message: rule.countMsg || rule.msg };
  for (let i = 0; i < need; i++) {
    if (typeof argv[i] !== rule.types[i]) return { error: TypeError, message: rule.msg };
  }
  const key = need ? bytes(argv[0]) : '';
  const isBool = (r) => typeof r === 'boolean';
  switch (name) {
    case 'createLimiter': {
      const maxTokens = toInt64(argv[1]);
      const refill = toInt64(argv[2]);
      const block = argv.length > 4 && typeof argv[4] === 'number' ? toInt64(argv[4]) : 0;
      let message = null;
      if (key === '') message = 'Key cannot be empty';
      else if (maxTokens < 0) message = 'maxTokens cannot be negative';
      else if (refill < 1) message = 'refillTimeMs must be positive';
      else if (block < 0) message = 'blockDurationMs cannot be negative';
      if (message) return { error: Error, message };
      return { check: (r) => { model.live.add(key); return r === true; } };
    }
    case 'removeLimiter':
      return { check: (r) => { model.live.delete(key); return r === true; } };
    case 'tryRequest':
    case 'tryRequestWithInfo': {
      const cost = argv.length > 2 && typeof argv[2] === 'number' ? argv[2] : 1;
      if (!(Number.isSafeInteger(cost) && cost >= 1)) {
        return { error: TypeError, message: 'cost must be a positive safe integer' };
      }
      const id = argv.length > 1 && typeof argv[1] === 'string' ? bytes(argv[1]) : '';
      const withInfo = name === 'tryRequestWithInfo';
      return {
        check: (d) => {
          if (withInfo && (d === null || typeof d !== 'object' ||
              Object.keys(d).join() !== 'allowed,limit,remaining,reset,retryAfter,blocked' ||
              !Number.isInteger(d.retryAfter) || d.retryAfter < 0 || (d.allowed && d.retryAfter !== 0))) return false;
          const r = withInfo ? d.allowed : d;
          if (!isBool(r)) return false;
          model.total++;
          if (r) model.allowed++;
          if (id !== '' && model.black.has(id)) return r === false;
          if (id !== '' && model.white.has(id)) return r === true;
          return model.live.has(key) || r === false;
        },
      };
    }
    case 'getTokens':
    case 'getCurrentLimit':
      return {
        check: (r) => (model.live.has(key) ? Number.isInteger(r) && r >= 0 : r === -1),
      };
    case 'getRateLimitInfo':
      return {
        check: (r) => {
          if (r === null || typeof r !== 'object') return false;
          const keys = Object.keys(r).join();
          if (!model.live.has(key)) {
            return keys === 'limit,remaining,reset,blocked' && r.limit === 0 && r.remaining === 0 &&
              r.reset === 0 && r.blocked === false;
          }
          const shapeOk = keys === 'limit,remaining,reset,blocked' ||
            (keys === 'limit,remaining,reset,blocked,retryAfter' && r.blocked === true && Number.isInteger(r.retryAfter) && r.retryAfter > 0);
          return shapeOk && Number.isInteger(r.limit) && r.limit >= 0 && Number.isInteger(r.remaining) &&
            r.remaining >= 0 && Number.isInteger(r.reset) && typeof r.blocked === 'boolean' &&
            (!r.blocked || r.remaining === 0);
        },
      };
    case 'addPenalty':
    case 'removePenalty':
      return { check: (r) => r === true };
    case 'addToWhitelist': return { check: (r) => { model.white.add(key); return r === true; } };
    case 'addToBlacklist': return { check: (r) => { model.black.add(key); return r === true; } };
    case 'removeFromWhitelist': return { check: (r) => { model.white.delete(key); return r === true; } };
    case 'removeFromBlacklist': return { check: (r) => { model.black.delete(key); return r === true; } };
    case 'isWhitelisted': return { check: (r) => r === model.white.has(key) };
    case 'isBlacklisted': return { check: (r) => r === model.black.has(key) };
    case 'getStats':
      return {
        check: (r) => {
          if (r === null || typeof r !== 'object') return false;
          if (Object.keys(r).join() !== 'totalRequests,allowedRequests,blockedRequests,penalizedRequests,allowRate,blockRate,penaltyRate') return false;
          const t = model.total;
          return r.totalRequests === t && r.allowedRequests === model.allowed &&
            r.blockedRequests === t - model.allowed && r.penalizedRequests <= r.allowedRequests &&
            r.allowRate === (t ? model.allowed / t : 0) && r.blockRate === (t ? (t - model.allowed) / t : 0) &&
            r.penaltyRate === (t ? r.penalizedRequests / t : 0);
        },
      };
    case 'resetStats':
      return { check: (r) => { model.total = 0; model.allowed = 0; return r === true; } };
    default:
      throw new Error(`no rule for ${name}`);
  }
}

function callMethod(instances) {
  const inst = pick(instances);
  const name = pick(names);
  const argc = Math.floor(rand() * 9);
  const argv = [];
  // Mostly plausible arguments, so that calls get past the checks often.
  for (let i = 0; i < argc; i++) {
    const type = methods[name].types[i];
    const r = rand();
    if (type === 'string' && r < 0.7) argv.push(pick(strings.slice(0, 8)));
    else if (type === 'number' && r < 0.7) argv.push(pick(numbers));
    else argv.push(oddValue());
  }
  const fn = RateWarden.prototype[name];
  // Wrong `this`: anything but a live instance must throw before any work.
  if (rand() < 0.05) {
    const self = pick([...others, ...numbers.slice(0, 4), 'a', RateWarden.prototype, Object.create(RateWarden.prototype)]);
    try {
      fn.apply(self, argv);
      fault(`${name} ran with this = ${describe(self)}`);
    } catch (e) {
      if (!(e instanceof Error)) fault(`${name} with a wrong this threw a non-Error`, describe(e));
      outcomes.wrongThis++;
    }
    return;
  }
  const want = expected(inst.model, name, argv);
  let result;
  try {
    result = fn.apply(inst.rw, argv);
  } catch (e) {
    if (!want.error) return fault(`${name}(${argv.map(describe).join(', ')}) threw`, String(e && e.message));
    if (!e || e === TRAP || e.constructor !== want.error || e.message !== want.message) {
      fault(`${name}(${argv.map(describe).join(', ')}) threw the wrong error`, `${e && e.name}: ${e && e.message}; wanted ${want.error.name}: ${want.message}`);
    }
    outcomes[want.error === TypeError ? 'typeError' : 'coreError']++;
    return;
  }
  if (want.error) return fault(`${name}(${argv.map(describe).join(', ')}) did not throw`, `wanted ${want.message}`);
  if (!want.check(result)) fault(`${name}(${argv.map(describe).join(', ')}) gave ${describe(result)}`, JSON.stringify(result));
  outcomes.returned++;
}

// Option objects for the constructor, each with what it must give: an
// instance, the bucket-count error, or the very value a hostile read threw.
function optionCase() {
  const bucket = pick([...numbers.filter((n) => !(Math.abs(n) >= 2 ** 20)), 1025, 3000, 4096, 1024.9, '2048', '1', null, undefined, true, {}, 10n]);
  const bucketResult = () => {
    if (typeof bucket !== 'number') return 'instance';
    return toInt64(bucket) < 1024 ? 'small' : 'instance';
  };
  const c = Math.floor(rand() * 12);
  switch (c) {
    case 0: return [oddValue(), 'instance-if-not-object'];
    case 1: return [{ bucketCount: bucket }, bucketResult()];
    case 2: return [{ bucketCount: bucket, redis: pick([true, 'x', 5, null, undefined]), nats: pick([false, 'nats://x', 0, null]) }, bucketResult()];
    case 3: return [Object.create({ bucketCount: bucket }), bucketResult()];
    case 4: return [Object.assign(() => 0, { bucketCount: bucket }), bucketResult()];
    case 5: return [Object.assign([], { bucketCount: bucket }), bucketResult()];
    case 6: return [new Proxy({}, hostileHandler), 'trap'];
    case 7: return [withGetter('bucketCount'), 'trap'];
    case 8: return [withGetter('redis', { bucketCount: 1024 }), 'trap'];
    case 9: return [withGetter('nats', { bucketCount: 2048 }), 'trap'];
    case 10: return [new Proxy({ bucketCount: 1024 }, { get: throwing }), 'trap'];
    default: return [{}, 'instance'];
  }
}

function construct(instances) {
  if (rand() < 0.02) {
    try {
      RateWarden({});
      fault('RateWarden() ran without new');
    } catch (e) {
      if (!(e instanceof TypeError) || e.message !== "Class constructors cannot be invoked without 'new'") fault('RateWarden() without new', String(e.message));
    }
    return;
  }
  let [options, want] = optionCase();
  if (want === 'instance-if-not-object') {
    if (options === null || (typeof options !== 'object' && typeof options !== 'function')) want = 'instance';
    else return;  // an arbitrary object from the odd table: covered by the cases above
  }
  let rw;
  try {
    rw = new RateWarden(options);
  } catch (e) {
    outcomes.constructorThrew++;
    if (want === 'trap' && e === TRAP) return;
    if (want === 'small' && e && e.constructor === Error && e.message === 'bucketCount must be at least 1024') return;
    return fault(`new RateWarden(${describe(options)}) threw`, `${e && e.message}; wanted ${want}`);
  }
  if (want !== 'instance') return fault(`new RateWarden(${describe(options)}) made an instance`, `wanted ${want}`);
  if (!(rw instanceof RateWarden)) return fault('new RateWarden gave a non-instance');
  outcomes.constructed++;
  instances[Math.floor(rand() * instances.length)] = { rw, model: new Model() };
}

const instances = [0, 1, 2].map(() => ({ rw: new RateWarden({ bucketCount: 1024 }), model: new Model() }));
for (calls = 0; calls < totalCalls && failures.length < 20; calls++) {
  if (rand() < 0.01) construct(instances);
  else callMethod(instances);
}

// Counters of every instance still add up.
for (const { rw } of instances) {
  const s = rw.getStats();
  if (s.allowedRequests + s.blockedRequests !== s.totalRequests) fault('allowed + blocked != total', JSON.stringify(s));
}

process.stdout.write(`${JSON.stringify({ seed, calls, outcomes, failures })}\n`);
process.exitCode = failures.length ? 1 : 0;
