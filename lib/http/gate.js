'use strict';
// One rate-limit policy in front of HTTP requests, free of any framework:
// it finds the client of a request, takes its tokens with one call into the
// core, and says what the response must carry. The adapters write that to
// node:http, Express, Fastify or Koa responses.
//
// A decision is made in three steps so that a face which must wait for its
// tokens (a budget shared across a fleet) can put an await between them and
// reuse the rest: prepare(req) -> answer(pending) -> finish(pending, allowed).

const { waitForLease, hasFleet } = require('../fleet-lease');
const { rawAddress, normalizeAddress, addressKey } = require('./address');
const { quote, policyMember } = require('./headers');
const { gateOptions, PREFIX } = require('./options');
const { Client, ClientTable } = require('./clients');

// The add-on's times are whole milliseconds of CLOCK_MONOTONIC, which is the
// clock process.hrtime reads; Date.now() is not it, nor is performance.now()
// without the offset below.
function monotonicNow() {
  return Number(process.hrtime.bigint() / 1000000n);
}

// The same clock read cheaply: performance.now() counts from a reading of
// it and allocates nothing. Whole milliseconds, as the core counts them;
// read in this order, the calibration errs ahead by microseconds, never
// behind, so that a whole window never reads as a second longer.
const PERFORMANCE_NOW = performance.now();
const PERFORMANCE_ORIGIN = Number(process.hrtime.bigint()) / 1e6 - PERFORMANCE_NOW;
function coreClock() {
  return Math.floor(performance.now() + PERFORMANCE_ORIGIN);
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

// Where the core's answer lands: [limit, remaining, reset, retryAfter,
// blocked (0/1), the core's time of the decision]; from SETTINGS on, what a
// call that also creates the limiter reads. Over an ArrayBuffer of its own,
// so that the engine never moves it.
const LIMIT = 0;
const REMAINING = 1;
const RESET = 2;
const RETRY_AFTER = 3;
const BLOCKED = 4;
const CORE_NOW = 5;
const SETTINGS = 8;
const DECIDER = Symbol.for('ratewarden.decider');

// The add-on's bare decision function, or undefined where there is none (a
// RateWarden with a fleet, a stand-in, a closed instance).
function deciderOf(warden, out, fleet) {
  if (fleet || typeof warden[DECIDER] !== 'function') return undefined;
  try {
    return warden[DECIDER](out);
  } catch {
    return undefined;
  }
}

class RateLimitGate {
  constructor(warden, options) {
    if (!warden || typeof warden.tryRequestWithInfo !== 'function' || typeof warden.createLimiter !== 'function') {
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
    this.distributedKey = o.distributedKey;
    this.keyOf = o.key;
    this.identifierOf = o.identifier;
    this.cost = o.cost;
    this.skip = o.skip;
    this.handler = o.handler;
    this.onError = o.onError;
    this.deniedStatus = o.deniedStatus;
    this.standardHeaders = o.standardHeaders;
    this.legacyHeaders = o.legacyHeaders;
    // The gate's own time (last requests, decay, blocks) may be injected;
    // the core's times are then translated through a reading of its clock.
    this.now = o.clock || coreClock;
    this.clockInjected = o.clock !== undefined;
    this.clients = new ClientTable(warden, o.maxClients, o.penaltyDecayMs, coreClock, o.blockDurationMs);
    // With a fleet the framework faces wait for an empty lease instead of
    // refusing; admit() stays synchronous.
    this.fleet = hasFleet(warden);
    this.out = new Float64Array(new ArrayBuffer(16 * 8));
    this.decider = deciderOf(warden, this.out, this.fleet);
    // The core's time of the last decision: the gate's time of a request
    // until its own decision says better, with no clock read of its own.
    this.lastNow = coreClock();
    // Requests of one connection, or of one proxy, bring the same address
    // text: it is parsed once for a run of them.
    this.lastRaw = undefined;
    this.lastAddress = null;
    this.lastAddressKey = null;
    this.tiers = new Map();
    if (typeof o.maxTokens === 'number' && typeof o.refillTimeMs === 'number') {
      this.tier = this.tierOf(o.maxTokens, o.refillTimeMs);
    }
  }

  get size() {
    return this.clients.size;
  }

  /** The RateWarden key of a request (or of a client key given as a string); null when the request has no client. */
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

  // Quota, window and policy member of a tier: one object per tier, not per client.
  tierOf(maxTokens, refillTimeMs) {
    const id = `${maxTokens}/${refillTimeMs}`;
    let t = this.tiers.get(id);
    if (t === undefined) {
      if (this.tiers.size >= 1024) this.tiers.clear();
      t = { maxTokens, refillTimeMs, policy: policyMember(this.quotedName, maxTokens, refillTimeMs) };
      this.tiers.set(id, t);
    }
    return t;
  }

  sharedKey(clientKey, req) {
    const d = this.distributedKey;
    if (typeof d === 'string') return d + clientKey;
    return d === undefined ? '' : stringResult('distributedKey', d(clientKey, req));
  }

  createLimiter(key, tier, clientKey, req) {
    this.warden.createLimiter(key, tier.maxTokens, tier.refillTimeMs, this.slidingWindow, this.blockDurationMs,
      this.maxPenalty, this.sharedKey(clientKey, req));
  }

  // The settings of a new client's tier.
  tierFor(req) {
    if (typeof this.maxTokens !== 'function' && typeof this.refillTimeMs !== 'function') return this.tier;
    return this.tierOf(
      typeof this.maxTokens === 'function' ? integerResult('maxTokens', this.maxTokens(req), 0) : this.maxTokens,
      typeof this.refillTimeMs === 'function' ? integerResult('refillTimeMs', this.refillTimeMs(req), 1) : this.refillTimeMs);
  }

  /**
   * First step: who the client is and what the request costs. Returns a
   * finished decision when the core need not be asked (skipped, or no client
   * address), else the pending state that `finish` completes.
   */
  prepare(req) {
    if (this.skip !== undefined && this.skip(req)) return SKIPPED;
    const clientKey = this.clientKey(req);
    let identifier;
    if (this.identifierOf === undefined) {
      identifier = this.address(req);
      if (identifier === null) return refusedUnknown();
    } else {
      identifier = this.identifierOf(req);
      if (identifier === null) return refusedUnknown();
      stringResult('identifier', identifier);
    }
    if (clientKey === null) return refusedUnknown();
    const cost = typeof this.cost === 'function' ? integerResult('cost', this.cost(req), 1) : this.cost;
    const now = this.clockInjected ? this.now() : this.lastNow;
    let client = this.clients.get(clientKey);
    // The shared key of a limiter that the call into the core is to create.
    let create;
    if (client === undefined) {
      const tier = this.tierFor(req);
      const key = this.prefix + clientKey;
      if (this.decider !== undefined) create = this.sharedKey(clientKey, req);
      else this.createLimiter(key, tier, clientKey, req);
      client = new Client(clientKey, key, tier, now);
      this.clients.add(client, now);
    }
    return { pending: true, client, clientKey, identifier, cost, now, req, create };
  }

  // Asks the core for the pending request; the numbers land in `this.out`.
  ask(p) {
    if (this.decider !== undefined) {
      if (p.create === undefined) return this.decider(p.client.key, p.identifier, p.cost);
      const o = this.out;
      const t = p.client.tier;
      o[SETTINGS] = t.maxTokens;
      o[SETTINGS + 1] = t.refillTimeMs;
      o[SETTINGS + 2] = this.slidingWindow ? 1 : 0;
      o[SETTINGS + 3] = this.blockDurationMs;
      o[SETTINGS + 4] = this.maxPenalty;
      const shared = p.create;
      p.create = undefined;
      return this.decider(p.client.key, p.identifier, p.cost, shared);
    }
    const info = this.warden.tryRequestWithInfo(p.client.key, p.identifier, p.cost);
    const o = this.out;
    o[LIMIT] = info.limit;
    o[REMAINING] = info.remaining;
    o[RESET] = info.reset;
    o[RETRY_AFTER] = info.retryAfter;
    o[BLOCKED] = info.blocked ? 1 : 0;
    o[CORE_NOW] = coreClock();
    return info.allowed;
  }

  /**
   * The core's answer, asking once more when it came from a limiter the core
   * no longer has (removed behind the gate's back): the limiter is made
   * again first. Costs nothing on the usual path.
   */
  answer(p) {
    const allowed = this.ask(p);
    if (allowed || this.out[RESET] !== 0 || this.warden.getTokens(p.client.key) !== -1) return allowed;
    this.createLimiter(p.client.key, p.client.tier, p.clientKey, p.req);
    return this.ask(p);
  }

  /** Last step: the decision, from the core's answer in `this.out`. */
  finish(p, allowed) {
    const { client } = p;
    const o = this.out;
    const coreNow = o[CORE_NOW];
    const blocked = o[BLOCKED] === 1;
    const coreRetryAfter = o[RETRY_AFTER];
    this.lastNow = coreNow;
    const now = this.clockInjected ? p.now : coreNow;
    client.seen = now;
    // No reset lies more than a window after the decision.
    let toReset = o[RESET] - coreNow;
    if (toReset > client.tier.refillTimeMs) toReset = client.tier.refillTimeMs;
    let resetSeconds = toReset > 0 ? Math.ceil(toReset / 1000) : 0;
    let retryAfter;
    let reason;
    let restAt = now + toReset;
    client.blockedUntil = 0;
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
    if (blocked) {
      // Whole seconds rounded up: never before the block really ends.
      client.blockedUntil = now + (coreRetryAfter > 0 ? coreRetryAfter : 1) * 1000;
      if (client.blockedUntil > restAt) restAt = client.blockedUntil;
    }
    client.restAt = restAt;
    const limit = o[LIMIT];
    // Points given straight to the RateWarden show as a ceiling below the
    // client's quota; they decay as the gate's own do.
    if (limit < client.tier.maxTokens && client.penaltyAt === 0) client.penaltyAt = now;
    this.clients.settle(client, now);
    this.clients.step(now);
    return {
      allowed,
      key: client.key,
      clientKey: p.clientKey,
      identifier: p.identifier,
      cost: p.cost,
      limit,
      remaining: o[REMAINING],
      resetSeconds,
      // Seconds within which no more than `remaining` can be used: to the
      // end of the window, or of a block. Continuous refill has none.
      windowSeconds: blocked || !this.slidingWindow ? resetSeconds : undefined,
      blocked,
      retryAfter,
      reason,
      policy: client.tier.policy,
    };
  }

  /** Decides one request, touching no response. */
  decide(req) {
    const p = this.prepare(req);
    if (p.pending !== true) return p;
    return this.finish(p, this.answer(p));
  }

  /**
   * The same, waiting first for the client's fleet lease when the RateWarden
   * has a fleet and the lease is empty; resolves to the decision.
   */
  async decideAsync(req) {
    const p = this.prepare(req);
    if (p.pending !== true) return p;
    const wait = waitForLease(this.warden, p.client.key, p.identifier);
    if (wait !== null) {
      await wait;
      // Times of the decision are those after the wait: a block would
      // otherwise seem to end that much earlier.
      p.now = this.now();
    }
    return this.finish(p, this.answer(p));
  }

  /** Removes every client at rest and takes decayed penalty points off; returns how many were removed. */
  sweep(now = this.now()) {
    return this.clients.sweep(now);
  }

  /** Adds penalty points to a client (by request or client key); they decay after penaltyDecayMs without another. */
  addPenalty(reqOrKey, points) {
    const key = this.limiterKey(reqOrKey);
    if (key === null) return true;
    this.warden.addPenalty(key, points);
    const c = this.clients.get(key.slice(this.prefix.length));
    if (c !== undefined && points > 0 && this.maxPenalty > 0) {
      const now = this.now();
      c.penaltyAt = now;
      this.clients.settle(c, now);
    }
    return true;
  }

  /** Takes penalty points away from a client (see RateWarden.removePenalty). */
  removePenalty(reqOrKey, points) {
    const key = this.limiterKey(reqOrKey);
    if (key === null) return true;
    this.warden.removePenalty(key, points);
    const c = this.clients.get(key.slice(this.prefix.length));
    if (c !== undefined && this.warden.getCurrentLimit(key) >= c.tier.maxTokens) {
      c.penaltyAt = 0;
      this.clients.settle(c, this.now());
    }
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
