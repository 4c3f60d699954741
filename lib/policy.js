'use strict';
// warden.policy(name, options): one limit declared once and applied to any
// key on first use. The keys live in the add-on's table beside the limiters
// made with createLimiter (never meeting them), start full, and are dropped
// once at rest; this file checks the options and gives the native functions
// their face.

const { controllerOf } = require('./fleet-lease');

const POLICY = Symbol.for('ratewarden.policy');
const NAME = /^[A-Za-z0-9_.-]{1,64}$/;
const DEFAULT_MAX_KEYS = 1_000_000;

function describe(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'an array';
  return typeof v === 'string' ? `the string ${JSON.stringify(v.slice(0, 40))}` : `a ${typeof v}`;
}

function integer(min) {
  return (name, v) => {
    if (typeof v !== 'number') throw new TypeError(`policy option ${name} must be a number (got ${describe(v)})`);
    if (!Number.isSafeInteger(v) || v < min) throw new RangeError(`policy option ${name} must be an integer of at least ${min}`);
    return v;
  };
}

// What a refused request does to its key, as the add-on numbers the rules.
const REFUSAL_RULES = ['none', 'count', 'renew', 'backoff'];

function refusalRule(name, v) {
  if (!REFUSAL_RULES.includes(v)) {
    throw new TypeError(`policy option ${name} must be one of ${REFUSAL_RULES.map((r) => `'${r}'`).join(', ')} (got ${describe(v)})`);
  }
  return v;
}

function bool(name, v) {
  if (typeof v !== 'boolean') throw new TypeError(`policy option ${name} must be true or false (got ${describe(v)})`);
  return v;
}

// Each option: its check and its default (undefined: required).
const SCHEMA = {
  maxTokens: [integer(0), undefined],
  refillTimeMs: [integer(1), undefined],
  slidingWindow: [bool, false],
  blockDurationMs: [integer(0), 0],
  maxPenalty: [integer(0), 0],
  maxKeys: [integer(1), DEFAULT_MAX_KEYS],
  distributed: [bool, false],
  // 0: points never decay. Infinity means the same.
  penaltyDecayMs: [(n, v) => (v === Infinity ? 0 : integer(1)(n, v)), 0],
  onRefusal: [refusalRule, 'none'],
};

function checkedOptions(options) {
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw new TypeError('policy options must be an object with at least maxTokens and refillTimeMs');
  }
  for (const name of Object.keys(options)) {
    if (!Object.hasOwn(SCHEMA, name)) {
      throw new TypeError(`unknown policy option ${name} (known: ${Object.keys(SCHEMA).join(', ')})`);
    }
  }
  const out = {};
  for (const [name, [check, fallback]] of Object.entries(SCHEMA)) {
    const v = options[name];
    if (v === undefined) {
      if (fallback === undefined) throw new TypeError(`policy option ${name} is required`);
      out[name] = fallback;
    } else {
      out[name] = check(name, v);
    }
  }
  return out;
}

const sameOptions = (a, b) => Object.keys(SCHEMA).every((k) => a[k] === b[k]) && a.storePrefix === b.storePrefix;

// out[]: what decide and info write: [limit, remaining, reset, retryAfter, blocked, core's now,
// refusals in a row, block end]; the last two only under a refusal rule.
const LIMIT = 0;
const REMAINING = 1;
const RESET = 2;
const RETRY_AFTER = 3;
const BLOCKED = 4;
const REFUSALS = 6;

const policiesOf = new WeakMap(); // warden -> Map(name -> Policy)
const internal = new WeakMap(); // Policy -> { decide, out, options }

class Policy {
  #tryRequest;
  #decide;
  #info;
  #getTokens;
  #addPenalty;
  #removePenalty;
  #refund;
  #forget;
  #size;
  #wait;
  #out;
  #countsRefusals;

  constructor(warden, name, options, native, out) {
    let sweep;
    [this.#tryRequest, this.#decide, this.#info, this.#getTokens, this.#addPenalty,
      this.#removePenalty, this.#refund, this.#forget, this.#size, this.#wait, sweep] = native;
    this.#out = out;
    this.#countsRefusals = options.onRefusal !== 'none';
    Object.defineProperty(this, 'name', { value: name, enumerable: true });
    // On a host table, no more than the table holds.
    Object.defineProperty(this, 'maxKeys', { value: native[11], enumerable: true });
    // Keeps the instance alive while its policy is in use.
    Object.defineProperty(this, 'warden', { value: warden });
    internal.set(this, {
      decide: this.#decide, info: this.#info, out, options, sweep, wait: (key, identifier) => this.#waitFor(key, identifier),
    });
  }

  /** Keys held now. */
  get size() {
    return this.#size();
  }

  tryRequest(key, identifier, cost) {
    // Without a cost, the native side has one argument fewer to convert.
    return cost === undefined ? this.#tryRequest(key, identifier) : this.#tryRequest(key, identifier, cost);
  }

  tryRequestWithInfo(key, identifier, cost) {
    const allowed = cost === undefined ? this.#decide(key, identifier) : this.#decide(key, identifier, cost);
    const o = this.#out;
    // Each shape made whole at once: a property added later costs a transition.
    if (this.#countsRefusals) {
      return {
        allowed,
        limit: o[LIMIT],
        remaining: o[REMAINING],
        reset: o[RESET],
        retryAfter: o[RETRY_AFTER],
        blocked: o[BLOCKED] === 1,
        refusals: o[REFUSALS],
      };
    }
    return {
      allowed,
      limit: o[LIMIT],
      remaining: o[REMAINING],
      reset: o[RESET],
      retryAfter: o[RETRY_AFTER],
      blocked: o[BLOCKED] === 1,
    };
  }

  // Null when a request for `key` can be decided now; else a promise that
  // settles (true, or false once the instance closed) after one refill of
  // the key's fleet lease.
  #waitFor(key, identifier) {
    const warden = this.warden;
    const listed = typeof identifier === 'string' && identifier !== ''
      && (warden.isBlacklisted(identifier) || warden.isWhitelisted(identifier));
    const bucket = listed ? null : this.#wait(key);
    const controller = bucket == null ? null : controllerOf(warden);
    if (!controller) return null;
    return controller.waitFor(bucket).then(() => !controller.closed);
  }

  acquire(key, identifier, cost) {
    let wait;
    try {
      wait = this.#waitFor(key, identifier);
      if (wait === null) return Promise.resolve(this.#tryRequest(key, identifier, cost));
    } catch (err) {
      return Promise.reject(err);
    }
    return wait.then((open) => (open ? this.#tryRequest(key, identifier, cost) : false));
  }

  getRateLimitInfo(key) {
    this.#info(key);
    const o = this.#out;
    const info = { limit: o[LIMIT], remaining: o[REMAINING], reset: o[RESET], blocked: o[BLOCKED] === 1 };
    if (o[RETRY_AFTER] !== 0) info.retryAfter = o[RETRY_AFTER];
    if (this.#countsRefusals) info.refusals = o[REFUSALS];
    return info;
  }

  getTokens(key) {
    return this.#getTokens(key);
  }

  addPenalty(key, points) {
    return this.#addPenalty(key, points);
  }

  removePenalty(key, points) {
    return this.#removePenalty(key, points);
  }

  refund(key, cost) {
    return this.#refund(key, cost);
  }

  forget(key) {
    return this.#forget(key);
  }
}

// `storePrefix`: the store's name of a distributed key is storePrefix + key
// (name + ':' unless the HTTP helper's distributedKey prefix says otherwise).
function definePolicy(warden, name, options, storePrefix = `${name}:`) {
  if (typeof name !== 'string' || !NAME.test(name)) {
    throw new TypeError('policy name must be 1 to 64 characters of A-Z a-z 0-9 _ . -');
  }
  const o = checkedOptions(options);
  o.storePrefix = storePrefix;
  let byName = policiesOf.get(warden);
  const known = byName && byName.get(name);
  if (known !== undefined) {
    if (!sameOptions(internal.get(known).options, o)) {
      throw new TypeError(`policy '${name}' is defined already with other settings`);
    }
    return known;
  }
  const out = new Float64Array(new ArrayBuffer(8 * 8));
  const native = warden[POLICY](name, o.maxTokens, o.refillTimeMs, o.slidingWindow, o.blockDurationMs,
    o.maxPenalty, o.maxKeys, o.distributed, o.penaltyDecayMs, out, storePrefix, REFUSAL_RULES.indexOf(o.onRefusal));
  const policy = new Policy(warden, name, o, native, out);
  if (byName === undefined) {
    byName = new Map();
    policiesOf.set(warden, byName);
  }
  byName.set(name, policy);
  return policy;
}

/**
 * For the HTTP helper: the policy's bare decision and the array it writes
 * into, its checked options, a whole sweep, and the fleet wait.
 */
function decisionOf(policy) {
  return internal.get(policy);
}

function install(RateWarden) {
  Object.defineProperty(RateWarden.prototype, 'policy', {
    value: function policy(name, options) {
      return definePolicy(this, name, options);
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });
}

module.exports = { install, definePolicy, decisionOf, Policy, POLICY_NAME: NAME };
