'use strict';
// One rate-limit policy in front of HTTP requests, free of any framework:
// it finds the client of a request, takes its tokens with one call into the
// core, and says what the response must carry. The adapters write that to
// node:http, Express, Fastify or Koa responses.
//
// The clients are the keys of a policy of the RateWarden (warden.policy):
// the core makes a client's bucket on its first request, forgets it once it
// is at rest, decays its penalty points and keeps at most maxClients, so the
// gate keeps no table of its own.
//
// A decision is made in three steps so that a face which must wait for its
// tokens (a budget shared across a fleet) can put an await between them and
// reuse the rest: prepare(req) -> answer(pending) -> finish(pending, allowed).

const { hasFleet } = require('../fleet-lease');
const { decisionOf, definePolicy } = require('../policy');
const { rawAddress, normalizeAddress, addressKey } = require('./address');
const { quote, policyMember } = require('./headers');
const { gateOptions, PREFIX } = require('./options');

// The add-on's times are whole milliseconds of CLOCK_MONOTONIC, which is the
// clock process.hrtime reads; Date.now() is not it, nor is performance.now()
// without the offset below.
function monotonicNow() {
  return Number(process.hrtime.bigint() / 1000000n);
}

function stringResult(what, v) {
  if (typeof v !== 'string') throw new TypeError(`${PREFIX}the ${what} function must return a string (or null)`);
  return v;
}

function integerResult(what, v, min) {
  if (!Number.isSafeInteger(v) || v < min) {
    throw new TypeError(`${PREFIX}the ${what} function must return an integer of at least ${min}`);
  }
  return v;
}

// A decision that never reached the core.
function refusedUnknown() {
  return { allowed: false, reason: 'unknown-address', retryAfter: undefined };
}

const SKIPPED = Object.freeze({ allowed: true, skipped: true });

function isThenable(v) {
  return v !== null && typeof v === 'object' && typeof v.then === 'function';
}

// What a skip function gave: true skips; false and undefined do not; any
// other value is a fault of the function, never read as true (a promise, a
// string), so that a mistake cannot switch the limit off.
function skipResult(v) {
  if (v === true) return true;
  if (v === false || v === undefined) return false;
  throw new TypeError(`${PREFIX}the skip function must return true, false or undefined (or a promise of one)`);
}

// The request functions in the order prepare() calls them: where a promise
// first came from.
const KEY = 1;
const IDENTIFIER = 2;
const COST = 3;
const TIER = 4;

// Where the core's answer lands: [limit, remaining, reset, retryAfter,
// blocked (0/1), the core's time of the decision].
const LIMIT = 0;
const REMAINING = 1;
const RESET = 2;
const RETRY_AFTER = 3;
const BLOCKED = 4;
const CORE_NOW = 5;

// Policies a gate makes for its tiers, at most.
const MAX_TIERS = 64;

class RateLimitGate {
  constructor(warden, options) {
    if (!warden || typeof warden.policy !== 'function' || typeof warden.isBlacklisted !== 'function') {
      throw new TypeError(`${PREFIX}the first argument must be a RateWarden`);
    }
    const o = gateOptions(options);
    this.warden = warden;
    this.name = o.name;
    this.quotedName = quote(o.name);
    this.prefix = `${o.name}:`;
    this.maxTokens = o.maxTokens;
    this.refillTimeMs = o.refillTimeMs;
    this.slidingWindow = o.slidingWindow;
    this.blockDurationMs = o.blockDurationMs;
    this.maxPenalty = o.maxPenalty;
    this.penaltyDecayMs = o.penaltyDecayMs;
    this.maxClients = o.maxClients;
    if (typeof o.distributedKey === 'function') {
      throw new TypeError(`${PREFIX}option distributedKey must be a string: a client's budget is named by this prefix and its client key`);
    }
    this.distributed = o.distributedKey !== undefined;
    this.storePrefix = o.distributedKey;
    this.keyOf = o.key;
    this.identifierOf = o.identifier;
    this.cost = o.cost;
    this.skip = o.skip;
    this.handler = o.handler;
    this.onError = o.onError;
    this.deniedStatus = o.deniedStatus;
    this.standardHeaders = o.standardHeaders;
    this.legacyHeaders = o.legacyHeaders;
    this.now = o.clock || monotonicNow;
    // With a fleet the framework faces wait for an empty lease instead of
    // refusing; admit() stays synchronous.
    this.fleet = hasFleet(warden);
    // Requests of one connection, or of one proxy, bring the same address
    // text: it is parsed once for a run of them.
    this.lastRaw = undefined;
    this.lastAddress = null;
    this.lastAddressKey = null;
    this.tiers = new Map();
    this.tiered = typeof o.maxTokens === 'function' || typeof o.refillTimeMs === 'function';
    if (!this.tiered) this.tier = this.tierOf(o.maxTokens, o.refillTimeMs);
  }

  /** The clients held now, over every tier. */
  get size() {
    let n = 0;
    for (const t of this.tiers.values()) n += t.policy.size;
    return n;
  }

  /** The policy of the gate (of its first tier, for a gate with tiers). */
  get policy() {
    const first = this.tiers.values().next().value;
    return first === undefined ? undefined : first.policy;
  }

  /** The name of a client in the store (name + ':' + client key); null when the request has no client. */
  limiterKey(reqOrKey) {
    if (typeof reqOrKey === 'string') return this.prefix + reqOrKey;
    const k = this.clientKey(reqOrKey);
    return k === null ? null : this.prefix + k;
  }

  // null: the request names no client, and is refused.
  clientKey(req) {
    if (this.keyOf === undefined) {
      this.readAddress(req);
      return this.lastAddressKey;
    }
    const k = this.keyOf(req);
    return k === null ? null : stringResult('key', k);
  }

  // The canonical address of a request, or null.
  address(req) {
    this.readAddress(req);
    return this.lastAddress;
  }

  // Parses the request's address text unless it is the last one parsed.
  readAddress(req) {
    const raw = rawAddress(req);
    if (raw === this.lastRaw) return;
    this.lastRaw = raw;
    this.lastAddress = normalizeAddress(raw);
    this.lastAddressKey = this.lastAddress === null ? null : addressKey(this.lastAddress);
  }

  // The policy of a quota and window, with its field member: the gate's own
  // name, or for a tier `name.maxTokens.refillTimeMs`.
  tierOf(maxTokens, refillTimeMs) {
    const id = `${maxTokens}.${refillTimeMs}`;
    let t = this.tiers.get(id);
    if (t === undefined) {
      if (this.tiers.size >= MAX_TIERS) {
        throw new Error(`${PREFIX}gate '${this.name}' has ${MAX_TIERS} tiers already; a maxTokens or refillTimeMs function gives at most ${MAX_TIERS} distinct pairs`);
      }
      const name = this.tiered ? `${this.name}.${id}` : this.name;
      const policy = definePolicy(this.warden, name, {
        maxTokens,
        refillTimeMs,
        slidingWindow: this.slidingWindow,
        blockDurationMs: this.blockDurationMs,
        maxPenalty: this.maxPenalty,
        maxKeys: this.maxClients,
        distributed: this.distributed,
        penaltyDecayMs: this.penaltyDecayMs,
      }, this.storePrefix === undefined ? `${name}:` : this.storePrefix);
      const internals = decisionOf(policy);
      t = {
        maxTokens,
        refillTimeMs,
        member: policyMember(this.quotedName, maxTokens, refillTimeMs),
        policy,
        decide: internals.decide,
        out: internals.out,
        sweep: internals.sweep,
        wait: internals.wait,
      };
      this.tiers.set(id, t);
    }
    return t;
  }

  // The tier of a request.
  tierFor(req) {
    if (!this.tiered) return this.tier;
    return this.tierOfResults(
      typeof this.maxTokens === 'function' ? this.maxTokens(req) : this.maxTokens,
      typeof this.refillTimeMs === 'function' ? this.refillTimeMs(req) : this.refillTimeMs);
  }

  // The tier of what the maxTokens and refillTimeMs functions gave.
  tierOfResults(maxTokens, refillTimeMs) {
    return this.tierOf(integerResult('maxTokens', maxTokens, 0), integerResult('refillTimeMs', refillTimeMs, 1));
  }

  /**
   * First step: who the client is and what the request costs. Returns a
   * finished decision when the core need not be asked (skipped, or no client
   * address), else the pending state that `finish` completes; a promise of
   * either only when one of the request functions returned a promise.
   */
  prepare(req) {
    if (this.skip !== undefined) {
      const s = this.skip(req);
      if (s === true) return SKIPPED;
      if (s !== false && s !== undefined) {
        if (isThenable(s)) return s.then((v) => (skipResult(v) ? SKIPPED : this.prepareClient(req)));
        skipResult(s);
      }
    }
    return this.prepareClient(req);
  }

  prepareClient(req) {
    let clientKey;
    if (this.keyOf === undefined) {
      clientKey = this.clientKey(req);
    } else {
      const k = this.keyOf(req);
      if (isThenable(k)) return this.resume(req, KEY, k);
      clientKey = k === null ? null : stringResult('key', k);
    }
    let identifier;
    if (this.identifierOf === undefined) {
      identifier = this.address(req);
      if (identifier === null) return refusedUnknown();
    } else {
      identifier = this.identifierOf(req);
      if (isThenable(identifier)) return this.resume(req, IDENTIFIER, identifier, clientKey);
      if (identifier === null) return refusedUnknown();
      stringResult('identifier', identifier);
    }
    if (clientKey === null) return refusedUnknown();
    let cost = this.cost;
    if (typeof cost === 'function') {
      cost = this.cost(req);
      if (isThenable(cost)) return this.resume(req, COST, cost, clientKey, identifier);
      integerResult('cost', cost, 1);
    }
    if (!this.tiered) return { pending: true, tier: this.tier, clientKey, identifier, cost };
    const maxTokens = typeof this.maxTokens === 'function' ? this.maxTokens(req) : this.maxTokens;
    const refillTimeMs = typeof this.refillTimeMs === 'function' ? this.refillTimeMs(req) : this.refillTimeMs;
    if (isThenable(maxTokens) || isThenable(refillTimeMs)) {
      return this.resume(req, TIER, Promise.all([maxTokens, refillTimeMs]), clientKey, identifier, cost);
    }
    return { pending: true, tier: this.tierOfResults(maxTokens, refillTimeMs), clientKey, identifier, cost };
  }

  // The rest of prepareClient once a request function has returned a
  // promise at `step`: that value and every later one awaited, in the same
  // order and with the same checks.
  async resume(req, step, value, clientKey, identifier, cost) {
    if (step === KEY) {
      const k = await value;
      clientKey = k === null ? null : stringResult('key', k);
    }
    if (step <= IDENTIFIER) {
      if (step === IDENTIFIER) identifier = await value;
      else if (this.identifierOf === undefined) identifier = this.address(req);
      else identifier = await this.identifierOf(req);
      if (identifier === null) return refusedUnknown();
      if (this.identifierOf !== undefined) stringResult('identifier', identifier);
    }
    if (clientKey === null) return refusedUnknown();
    if (step <= COST) {
      if (step === COST) cost = integerResult('cost', await value, 1);
      else if (typeof this.cost === 'function') cost = integerResult('cost', await this.cost(req), 1);
      else cost = this.cost;
    }
    if (!this.tiered) return { pending: true, tier: this.tier, clientKey, identifier, cost };
    const [maxTokens, refillTimeMs] = step === TIER ? await value : await Promise.all([
      typeof this.maxTokens === 'function' ? this.maxTokens(req) : this.maxTokens,
      typeof this.refillTimeMs === 'function' ? this.refillTimeMs(req) : this.refillTimeMs]);
    return { pending: true, tier: this.tierOfResults(maxTokens, refillTimeMs), clientKey, identifier, cost };
  }

  /** The core's answer for the pending request: one call, the numbers in the tier's array. */
  answer(p) {
    // A cost of 1 is the add-on's default: one argument fewer to convert.
    return p.cost === 1 ? p.tier.decide(p.clientKey, p.identifier) : p.tier.decide(p.clientKey, p.identifier, p.cost);
  }

  /** Last step: the decision, from the core's answer in the tier's array. */
  finish(p, allowed) {
    const { tier } = p;
    const o = tier.out;
    const blocked = o[BLOCKED] === 1;
    const coreRetryAfter = o[RETRY_AFTER];
    // No reset lies more than a window after the decision.
    let toReset = o[RESET] - o[CORE_NOW];
    if (toReset > tier.refillTimeMs) toReset = tier.refillTimeMs;
    let resetSeconds = toReset > 0 ? Math.ceil(toReset / 1000) : 0;
    let retryAfter;
    let reason;
    if (!allowed) {
      if (p.identifier !== '' && this.warden.isBlacklisted(p.identifier)) {
        reason = 'blacklisted';
      } else {
        // 0: no wait would let a request of this cost through.
        if (coreRetryAfter > 0) {
          retryAfter = coreRetryAfter;
          if (resetSeconds < retryAfter) resetSeconds = retryAfter;
        }
        reason = blocked ? 'blocked' : 'limited';
      }
    }
    return {
      allowed,
      key: this.prefix + p.clientKey,
      clientKey: p.clientKey,
      identifier: p.identifier,
      cost: p.cost,
      limit: o[LIMIT],
      remaining: o[REMAINING],
      resetSeconds,
      // Seconds within which no more than `remaining` can be used: to the
      // end of the window, or of a block. Continuous refill has none.
      windowSeconds: blocked || !this.slidingWindow ? resetSeconds : undefined,
      blocked,
      retryAfter,
      reason,
      policy: tier.member,
    };
  }

  /**
   * Decides one request, touching no response; a promise of the decision
   * only when one of the request functions returned a promise.
   */
  decide(req) {
    const p = this.prepare(req);
    if (p.pending === true) return this.finish(p, this.answer(p));
    if (isThenable(p)) return p.then((q) => (q.pending === true ? this.finish(q, this.answer(q)) : q));
    return p;
  }

  /**
   * The same, waiting first for the client's fleet lease when the RateWarden
   * has a fleet and the lease is empty; resolves to the decision.
   */
  async decideAsync(req) {
    const p = await this.prepare(req);
    if (p.pending !== true) return p;
    const wait = p.tier.wait(p.clientKey, p.identifier);
    if (wait !== null) await wait;
    return this.finish(p, this.answer(p));
  }

  /** Forgets every client at rest now (the core does so on its own as requests come); returns how many. */
  sweep() {
    let removed = 0;
    for (const t of this.tiers.values()) removed += t.sweep();
    return removed;
  }

  // The policies a request or client key reaches: its tier's, or for a
  // client key on a gate with tiers, every tier's.
  policiesOf(reqOrKey) {
    if (typeof reqOrKey !== 'string' && this.tiered) return [[this.tierFor(reqOrKey).policy, this.clientKey(reqOrKey)]];
    const key = typeof reqOrKey === 'string' ? reqOrKey : this.clientKey(reqOrKey);
    if (key === null) return [];
    return [...this.tiers.values()].map((t) => [t.policy, key]);
  }

  /** Adds penalty points to a client (by request or client key); they decay after penaltyDecayMs without another. */
  addPenalty(reqOrKey, points) {
    for (const [policy, key] of this.policiesOf(reqOrKey)) policy.addPenalty(key, points);
    return true;
  }

  /** Takes penalty points away from a client (see RateWarden.removePenalty). */
  removePenalty(reqOrKey, points) {
    for (const [policy, key] of this.policiesOf(reqOrKey)) policy.removePenalty(key, points);
    return true;
  }

  /** Status and JSON body of a refusal without a handler. */
  refusal(d) {
    if (d.reason === 'blacklisted') return [this.deniedStatus, '{"error":"Forbidden"}'];
    if (d.reason === 'unknown-address') return [400, '{"error":"Client address unknown"}'];
    if (d.retryAfter === undefined) return [429, '{"error":"Too many requests"}'];
    return [429, `{"error":"Too many requests","retryAfter":${d.retryAfter}}`];
  }
}

module.exports = { RateLimitGate, monotonicNow };
