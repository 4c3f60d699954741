'use strict';
// The fixed window that express-rate-limit and @fastify/rate-limit count
// in, on the add-on: a client's window opens with its first request and the
// first request after it ends opens the next, which is a whole-window token
// bucket created full on first use. One call into the add-on per request.
//
// The faces ask this one object, so that the way they reach the add-on can
// change under them without a change to what they answer.
const { RateLimitGate } = require('../http/gate');

// What a face hands the gate for one request: the client key it settled
// (perhaps after awaiting the user's function) and the limit in force.
function keyOf(hit) {
  return hit.key;
}
function limitOf(hit) {
  return hit.limit;
}
function windowOf(hit) {
  return hit.windowMs;
}
function noIdentifier() {
  return '';
}

class FixedWindow {
  /**
   * `limit` and `windowMs` numbers, or undefined when each hit brings its
   * own (a function of the request); they are read when a client's window
   * is first made.
   */
  constructor(warden, name, windowMs, limit, maxKeys) {
    this.gate = new RateLimitGate(warden, {
      name,
      maxTokens: typeof limit === 'number' ? limit : limitOf,
      refillTimeMs: typeof windowMs === 'number' ? windowMs : windowOf,
      key: keyOf,
      identifier: noIdentifier,
      standardHeaders: false,
      ...(maxKeys === undefined ? {} : { maxClients: maxKeys }),
    });
    this.warden = warden;
    this.hit = { key: '', limit: 0, windowMs: 1 };
  }

  /**
   * One request of client `key`: the decision of the add-on, with `limit`,
   * `remaining` and `resetMs` (milliseconds until the window ends).
   */
  take(key, limit, windowMs) {
    const hit = this.hit;
    hit.key = key;
    hit.limit = limit;
    hit.windowMs = windowMs;
    const d = this.gate.decide(hit);
    return { allowed: d.allowed, limit: d.limit, remaining: d.remaining, resetMs: d.resetSeconds * 1000 };
  }

  /** Forgets a client: its next request opens a new window. */
  forget(key) {
    for (const [policy] of this.gate.policiesOf(key)) policy.forget(key);
  }

  /**
   * { used, resetMs } of a client's window, or undefined when it has none
   * (a client at rest reads as one never seen).
   */
  peek(key) {
    for (const [policy] of this.gate.policiesOf(key)) {
      const info = policy.getRateLimitInfo(key);
      if (info.remaining >= info.limit && !info.blocked) continue;
      const resetMs = Math.max(0, info.reset - monotonicNow());
      return { used: info.limit - info.remaining, resetMs };
    }
    return undefined;
  }
}

function monotonicNow() {
  return Number(process.hrtime.bigint() / 1000000n);
}

module.exports = { FixedWindow };
