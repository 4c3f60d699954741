'use strict';
// The fixed window that express-rate-limit and @fastify/rate-limit count
// in, on the add-on: a client's window opens with its first request and the
// first request after it ends opens the next, which is a whole-window
// policy whose keys start full on first use and are dropped at rest. One
// call into the add-on per request.
const { decisionOf } = require('../policy');

// Where a policy's decision lands: [limit, remaining, reset, retryAfter,
// blocked, the core's now, refusals in a row, block end].
const LIMIT = 0;
const REMAINING = 1;
const RESET = 2;
const NOW = 5;
const REFUSALS = 6;
const BLOCK_END = 7;
// Tiers a window may have (a limit or window function of the request), as many as the HTTP gate allows.
const MAX_TIERS = 64;

class FixedWindow {
  /**
   * `limit` and `windowMs` numbers, or undefined when each request brings
   * its own (a function of the request): each pair is a policy of its own,
   * named `name.limit.windowMs`, which a client's first request picks.
   * `onRefusal`: the policies' refusal rule, when refusals count.
   */
  constructor(warden, name, windowMs, limit, maxKeys, onRefusal) {
    this.warden = warden;
    this.name = name;
    this.maxKeys = maxKeys;
    this.onRefusal = onRefusal;
    this.tiers = new Map();
    this.fixed = typeof limit === 'number' && typeof windowMs === 'number' ? this.makeTier(name, limit, windowMs) : undefined;
  }

  makeTier(name, limit, windowMs) {
    const options = { maxTokens: limit, refillTimeMs: windowMs };
    if (this.maxKeys !== undefined) options.maxKeys = this.maxKeys;
    if (this.onRefusal !== undefined) options.onRefusal = this.onRefusal;
    const policy = this.warden.policy(name, options);
    const { decide, info, out } = decisionOf(policy);
    const tier = { policy, decide, info, out };
    this.tiers.set(name, tier);
    return tier;
  }

  tierOf(limit, windowMs) {
    if (this.fixed !== undefined) return this.fixed;
    const name = `${this.name}.${limit}.${windowMs}`;
    const tier = this.tiers.get(name);
    if (tier !== undefined) return tier;
    if (this.tiers.size >= MAX_TIERS) throw new Error(`${this.name}: more than ${MAX_TIERS} different limits and windows`);
    return this.makeTier(name, limit, windowMs);
  }

  /**
   * One request of client `key`: the decision of the add-on, with `limit`,
   * `remaining`, `refusals` (in a row, under a refusal rule) and `resetMs`
   * (milliseconds until the window, or the wait a refusal set, ends).
   */
  take(key, limit, windowMs) {
    const tier = this.tierOf(limit, windowMs);
    // No identifier and a cost of 1: the add-on converts no more arguments than it must.
    const allowed = tier.decide(key);
    const o = tier.out;
    const resetMs = (o[BLOCK_END] > o[RESET] ? o[BLOCK_END] : o[RESET]) - o[NOW];
    return { allowed, limit: o[LIMIT], remaining: o[REMAINING], refusals: o[REFUSALS], resetMs: resetMs > 0 ? resetMs : 0 };
  }

  /** Gives a request back to the window of `key` (no more than it took). */
  refund(key, limit, windowMs) {
    return this.tierOf(limit, windowMs).policy.refund(key);
  }

  /** Forgets a client: its next request opens a new window. */
  forget(key) {
    for (const tier of this.tiers.values()) tier.policy.forget(key);
  }

  /** { used, refusals, resetMs } of a client's window, or undefined when it has none. */
  peek(key) {
    for (const tier of this.tiers.values()) {
      tier.info(key);
      const o = tier.out;
      const [limit, remaining, reset, , blocked] = o;
      if (remaining < limit || blocked === 1) {
        const end = o[BLOCK_END] > reset ? o[BLOCK_END] : reset;
        return { used: limit - remaining, refusals: o[REFUSALS], resetMs: Math.max(0, end - monotonicNow()) };
      }
    }
    return undefined;
  }
}

function monotonicNow() {
  return Number(process.hrtime.bigint() / 1000000n);
}

module.exports = { FixedWindow };
