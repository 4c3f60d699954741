'use strict';
// Drives the leases of one RateWarden on a fleet store: the add-on spends
// them synchronously and queues a key when its lease runs low; this file
// takes the queue on the event loop, refills through the store, and grants
// the answer back. Nothing here blocks: every store call is a promise.
const { performance } = require('node:perf_hooks');

const kTake = Symbol.for('ratewarden.fleet.take');
const kGrant = Symbol.for('ratewarden.fleet.grant');
const kRequest = Symbol.for('ratewarden.fleet.request');
const kWait = Symbol.for('ratewarden.fleet.wait');
const kIdle = Symbol.for('ratewarden.fleet.idle');
const kCounters = Symbol.for('ratewarden.fleet.counters');
const kClose = Symbol.for('ratewarden.close');

// A lease covers this many round trips of demand, and at least this long:
// a key of modest demand then calls the store a few times a second at most.
const LEASE_ROUND_TRIPS = 4;
const LEASE_MIN_HORIZON_MS = 100;
// No lease holds more than this share of the ceiling.
const LEASE_SHARE = 32;
// Leases unused this long go back to the fleet.
const IDLE_MS = 2000;
// After a store error the store is tried again no sooner than this.
const STORE_RETRY_MS = 1000;

const controllers = new WeakMap();

// The process's own bucket, standing in for the fleet while the store fails
// under onStoreError 'local'.
class LocalBucket {
  constructor(settings, now) {
    this.tokens = settings.maxTokens;
    this.stamp = now;
  }

  take(amount, { maxTokens, refillTimeMs, slidingWindow }, now) {
    if (slidingWindow) {
      const earned = Math.floor(((now - this.stamp) * maxTokens) / refillTimeMs);
      if (this.tokens + earned >= maxTokens) {
        this.tokens = maxTokens;
        this.stamp = now;
      } else if (earned > 0) {
        this.tokens += earned;
        this.stamp += (earned * refillTimeMs) / maxTokens;
      }
    } else if (now >= this.stamp + refillTimeMs) {
      this.tokens = maxTokens;
      this.stamp = now;
    }
    if (this.tokens > maxTokens) this.tokens = maxTokens;
    const taken = Math.max(0, Math.min(amount, this.tokens));
    this.tokens -= taken;
    const nextMs = slidingWindow ? Math.ceil(refillTimeMs / Math.max(1, maxTokens))
      : Math.ceil(this.stamp + refillTimeMs - now);
    return { taken, nextMs };
  }
}

class LeaseController {
  constructor(warden, store) {
    this.warden = new WeakRef(warden);
    this.store = store;
    this.scheduled = false;
    this.closed = false;
    this.waiters = new Map(); // bucket key -> resolve functions of acquire()
    this.timers = new Map(); // bucket key -> the timer of its next window
    this.buckets = new Map(); // bucket key -> demand and last answer
    this.local = new Map(); // bucket key -> LocalBucket
    this.storeDownUntil = 0;
    this.rttMs = 1;
    this.inFlight = new Set();
    this.idleTimer = setInterval(() => this.sweepIdle(), IDLE_MS);
    this.idleTimer.unref();
  }

  wake() {
    if (this.scheduled || this.closed) return;
    this.scheduled = true;
    queueMicrotask(() => this.drain());
  }

  drain() {
    this.scheduled = false;
    const warden = this.warden.deref();
    if (this.closed || !warden) return;
    let batch;
    try {
      batch = warden[kTake]();
    } catch {
      return; // closed meanwhile
    }
    if (!batch) return;
    const [refills, returns, now] = batch;
    for (const r of refills) this.track(this.refill(warden, r, now));
    for (const u of returns) this.track(this.giveBack(warden, u));
  }

  track(promise) {
    this.inFlight.add(promise);
    promise.finally(() => this.inFlight.delete(promise));
  }

  bucket(key) {
    let b = this.buckets.get(key);
    if (!b) {
      b = { rate: 0, resetAt: 0, remaining: -1 };
      this.buckets.set(key, b);
    }
    return b;
  }

  // How many tokens to ask for: the key's recent demand over a few round
  // trips, capped at a small share of the ceiling and, for a whole window,
  // at what the demand can spend before the window ends.
  size(b, settings, attempts, elapsedMs, now) {
    const rate = attempts / Math.max(1, elapsedMs); // per ms
    b.rate = b.rate === 0 ? rate : 0.5 * b.rate + 0.5 * rate;
    const horizon = Math.max(LEASE_ROUND_TRIPS * this.rttMs, LEASE_MIN_HORIZON_MS);
    const cap = Math.max(1, Math.floor(settings.maxTokens / LEASE_SHARE));
    let want = Math.ceil(Math.max(b.rate, rate) * horizon);
    if (!settings.slidingWindow && b.resetAt > now) {
      want = Math.min(want, Math.ceil(Math.max(b.rate, rate) * (b.resetAt - now)) + 1);
    }
    // A continuous lease lives refillTimeMs / LEASE_SHARE: ask for no more
    // than the demand spends in that time.
    if (settings.slidingWindow) {
      want = Math.min(want, Math.ceil(Math.max(b.rate, rate) * (settings.refillTimeMs / LEASE_SHARE)));
    }
    want = Math.max(1, Math.min(want, cap));
    const lowWater = Math.min(Math.floor(want / 2), Math.ceil(b.rate * 2 * this.rttMs));
    return { want, lowWater };
  }

  async refill(warden, [key, maxTokens, refillTimeMs, slidingWindow, attempts, elapsedMs, , largestCost], sentAt) {
    const settings = { maxTokens, refillTimeMs, slidingWindow };
    const b = this.bucket(key);
    try {
      if (maxTokens <= 0) {
        this.grant(warden, key, [0, sentAt + refillTimeMs, 0, sentAt + refillTimeMs, 0, 0, sentAt + refillTimeMs, '']);
        return;
      }
      const sized = this.size(b, settings, attempts, elapsedMs, sentAt);
      // A request of a higher cost needs that many tokens on hand at once.
      const want = Math.max(sized.want, Math.min(largestCost || 1, maxTokens));
      const { lowWater } = sized;
      if (performance.now() < this.storeDownUntil) {
        this.decide(warden, key, settings, want, sentAt);
        return;
      }
      const started = performance.now();
      let answer;
      try {
        answer = await this.store.take(key, want, settings);
      } catch (err) {
        this.countError(warden);
        this.storeDownUntil = performance.now() + STORE_RETRY_MS;
        if (!this.closed) this.decide(warden, key, settings, want, sentAt);
        return;
      }
      this.storeDownUntil = 0;
      this.local.delete(key);
      const rtt = performance.now() - started;
      this.rttMs = 0.8 * this.rttMs + 0.2 * rtt;
      if (this.closed) {
        if (answer.taken > 0) await this.store.giveBack(key, answer.taken, settings, answer.window).catch(() => {});
        return;
      }
      // The store's times count from when it answered, which is after the
      // request left: counting them from the sending makes every lease end
      // no later than the store's window does.
      // A store that retried counts its times from its last attempt.
      const from = sentAt + (answer.lateMs > 0 ? answer.lateMs : 0);
      const resetAt = from + (slidingWindow ? answer.nextMs : answer.leaseMs);
      b.resetAt = resetAt;
      b.remaining = answer.remaining;
      b.window = answer.window;
      const retryAt = answer.taken === 0 || answer.remaining === 0 ? from + answer.nextMs : 0;
      this.grant(warden, key, [answer.taken, from + answer.leaseMs, lowWater, answer.taken === 0 ? retryAt : 0,
        0, answer.remaining, resetAt, answer.window]);
      // The store counted nextMs from when the request reached it, which is
      // before its answer arrived: timed from the arrival, the next refill
      // can only reach it once the window has opened.
      if (answer.remaining === 0 && answer.nextMs > 0) this.nextWindow(key, answer.nextMs + 1);
    } finally {
      this.settle(key);
    }
  }

  // The store cannot answer: the policy decides.
  decide(warden, key, settings, want, now) {
    if (this.store.onStoreError === 'refuse') {
      const until = now + Math.min(STORE_RETRY_MS, settings.refillTimeMs);
      this.grant(warden, key, [0, until, 0, until, 2, 0, until, '']);
      this.nextWindow(key, until - now);
      return;
    }
    let bucket = this.local.get(key);
    if (!bucket) {
      bucket = new LocalBucket(settings, now);
      this.local.set(key, bucket);
    }
    const { taken, nextMs } = bucket.take(want, settings, now);
    const until = now + Math.min(STORE_RETRY_MS, Math.max(1, nextMs));
    this.grant(warden, key, [taken, until, 0, taken === 0 ? now + Math.max(1, nextMs) : 0, 1,
      bucket.tokens, now + nextMs, 'local']);
    if (taken === 0) this.nextWindow(key, Math.max(1, nextMs));
  }

  grant(warden, key, args) {
    try {
      warden[kGrant](key, ...args);
    } catch {
      // closed meanwhile
    }
  }

  // Refills a bucket when its next token or window is due, so that a lease
  // is on hand as soon as the store has tokens again.
  nextWindow(key, ms) {
    if (this.closed || this.timers.has(key)) return;
    const timer = setTimeout(() => {
      this.timers.delete(key);
      const warden = this.warden.deref();
      if (this.closed || !warden) return;
      try {
        if (warden[kRequest](key)) this.wake();
      } catch { /* closed */ }
    }, Math.max(1, Math.ceil(ms)));
    timer.unref();
    this.timers.set(key, timer);
  }

  settle(key) {
    const waiting = this.waiters.get(key);
    if (!waiting) return;
    this.waiters.delete(key);
    for (const resolve of waiting) resolve();
  }

  waitFor(key) {
    return new Promise((resolve) => {
      let list = this.waiters.get(key);
      if (!list) {
        list = [];
        this.waiters.set(key, list);
      }
      list.push(resolve);
      this.wake();
    });
  }

  async giveBack(warden, [key, maxTokens, refillTimeMs, slidingWindow, tokens, window]) {
    if (window === 'local' || tokens <= 0) return;
    try {
      const back = await this.store.giveBack(key, tokens, { maxTokens, refillTimeMs, slidingWindow }, window);
      if (back > 0) {
        try { warden[kCounters](back); } catch { /* closed meanwhile */ }
      }
    } catch {
      this.countError(warden);
    }
  }

  countError(warden) {
    try {
      warden[kCounters](0, 1);
    } catch {
      // closed meanwhile
    }
  }

  sweepIdle() {
    const warden = this.warden.deref();
    if (this.closed || !warden) {
      // An instance collected without close(): its timer must not live on.
      clearInterval(this.idleTimer);
      return;
    }
    let idle;
    try {
      idle = warden[kIdle](IDLE_MS);
    } catch {
      return;
    }
    for (const u of idle) {
      this.buckets.delete(u[0]);
      this.track(this.giveBack(warden, u));
    }
  }

  async close(warden, unused) {
    this.closed = true;
    clearInterval(this.idleTimer);
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    for (const key of [...this.waiters.keys()]) this.settle(key);
    await Promise.all([...unused.map((u) => this.giveBack(warden, u)), ...this.inFlight]);
  }
}

function controllerOf(warden, store) {
  let c = controllers.get(warden);
  if (!c && store) {
    c = new LeaseController(warden, store);
    controllers.set(warden, c);
  }
  return c;
}

// Called by the add-on, from tryRequest, when a lease asks for a refill.
function wake(store, warden) {
  controllerOf(warden, store).wake();
}

// Null when a request for `key` can be decided now; otherwise a promise that
// settles (to true, or false once the instance closed) after one refill of
// its lease. Throws what the add-on throws (a closed instance, a bad key).
function waitForLease(warden, key, identifier) {
  const listed = typeof identifier === 'string' && identifier !== ''
    && (warden.isBlacklisted(identifier) || warden.isWhitelisted(identifier));
  const bucket = listed ? null : warden[kWait](key);
  const controller = bucket == null ? null : controllerOf(warden);
  if (!controller) return null;
  return controller.waitFor(bucket).then(() => !controller.closed);
}

// The methods that the add-on's class gets from JavaScript.
function install(RateWarden) {
  const methods = {
    // Resolves to what tryRequest would answer once the key's lease is on
    // hand: at once when it is, else after one refill round trip.
    acquire(key, identifier, cost) {
      if (typeof key !== 'string') return Promise.reject(new TypeError('Wrong arguments'));
      let wait;
      try {
        wait = waitForLease(this, key, identifier);
        if (wait === null) return Promise.resolve(this.tryRequest(key, identifier, cost));
      } catch (err) {
        return Promise.reject(err);
      }
      return wait.then((open) => (open ? this.tryRequest(key, identifier, cost) : false));
    },

    // Gives unused lease tokens back, stops refills, and destroys what this
    // instance opened itself. A client passed in by the caller stays open.
    close() {
      let unused;
      try {
        unused = this[kClose]();
      } catch (err) {
        return Promise.reject(err);
      }
      if (unused === undefined) return Promise.resolve();
      const controller = controllerOf(this);
      return controller ? controller.close(this, unused) : Promise.resolve();
    },
  };
  for (const [name, value] of Object.entries(methods)) {
    Object.defineProperty(RateWarden.prototype, name, { value, writable: false, enumerable: false, configurable: false });
  }
}

// Whether `warden` has a fleet: its store statistics carry the lease counters.
function hasFleet(warden) {
  try {
    return typeof warden.getStoreStats === 'function' && 'leaseRefills' in warden.getStoreStats();
  } catch {
    return false;
  }
}

module.exports = { wake, install, controllerOf, waitForLease, hasFleet, internals: { LocalBucket } };
