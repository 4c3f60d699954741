'use strict';
// The options of a gate, checked once when it is made: an unknown name or a
// value of the wrong type throws at once, naming the option, rather than
// falling back to a default in silence (a `max` meant as `maxTokens`, a port
// read from the environment as a string).
const { DRAFTS } = require('./headers');

const PREFIX = 'ratewarden/http: ';

function fail(Kind, name, what) {
  throw new Kind(`${PREFIX}option ${name} must be ${what}`);
}

function integer(min) {
  return (name, v) => {
    if (typeof v !== 'number') fail(TypeError, name, `a number (got ${describe(v)})`);
    if (!Number.isSafeInteger(v) || v < min) fail(RangeError, name, `an integer of at least ${min}`);
    return v;
  };
}

// A number fixed for the gate, or a function of the request (tiers).
function integerOrFunction(min) {
  const check = integer(min);
  return (name, v) => (typeof v === 'function' ? v : check(name, v));
}

function describe(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'an array';
  return typeof v === 'string' ? `the string ${JSON.stringify(v.slice(0, 40))}` : `a ${typeof v}`;
}

const bool = (name, v) => (typeof v === 'boolean' ? v : fail(TypeError, name, `true or false (got ${describe(v)})`));
const fn = (name, v) => (typeof v === 'function' ? v : fail(TypeError, name, `a function (got ${describe(v)})`));

const POLICY_NAME = /^[\x20-\x7e]{1,64}$/;

// Each option: its check (which returns the value to keep) and its default.
const SCHEMA = {
  name: [(n, v) => (typeof v === 'string' && POLICY_NAME.test(v) ? v : fail(TypeError, n, 'a string of 1 to 64 printable ASCII characters')), 'default'],
  maxTokens: [integerOrFunction(0), undefined],
  refillTimeMs: [integerOrFunction(1), undefined],
  slidingWindow: [bool, false],
  blockDurationMs: [integer(0), 0],
  maxPenalty: [integer(0), 0],
  penaltyDecayMs: [(n, v) => (v === Infinity ? v : integer(1)(n, v)), 3_600_000],
  maxClients: [integer(1), 100_000],
  distributedKey: [(n, v) => (typeof v === 'string' || typeof v === 'function' ? v : fail(TypeError, n, 'a string (a prefix) or a function')), undefined],
  key: [fn, undefined],
  identifier: [fn, undefined],
  cost: [(n, v) => (typeof v === 'function' ? v : integer(1)(n, v)), 1],
  skip: [fn, undefined],
  handler: [fn, undefined],
  onError: [fn, undefined],
  deniedStatus: [(n, v) => {
    integer(400)(n, v);
    return v <= 599 ? v : fail(RangeError, n, 'an HTTP error status, 400 to 599');
  }, 403],
  standardHeaders: [(n, v) => {
    if (v === true) return 'draft-12';
    if (v === false || DRAFTS.includes(v)) return v;
    return fail(TypeError, n, `${DRAFTS.map((d) => `'${d}'`).join(', ')}, true (the first) or false`);
  }, 'draft-12'],
  legacyHeaders: [bool, false],
  clock: [fn, undefined],
};

/** The checked options with their defaults filled in. */
function gateOptions(options) {
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw new TypeError(`${PREFIX}the options must be an object with at least maxTokens and refillTimeMs`);
  }
  for (const name of Object.keys(options)) {
    if (!Object.hasOwn(SCHEMA, name)) {
      throw new TypeError(`${PREFIX}unknown option ${name} (known: ${Object.keys(SCHEMA).join(', ')})`);
    }
  }
  const out = {};
  for (const [name, [check, fallback]] of Object.entries(SCHEMA)) {
    const v = options[name];
    if (v === undefined) {
      if (name === 'maxTokens' || name === 'refillTimeMs') throw new TypeError(`${PREFIX}option ${name} is required`);
      out[name] = fallback;
    } else {
      out[name] = check(name, v);
    }
  }
  return out;
}

module.exports = { gateOptions, PREFIX };
