'use strict';
// Drives the leases of one RateWarden on a fleet store: the add-on spends
// them synchronously and queues a key when its lease runs low; this file
// takes the queue on the event loop, refills through the store, and grants
// the answer back. Nothing here blocks: every store call is a promise.
//
// While the store fails, the policy decides at once (no call waits on a
// store known to be away) and one probe at a time tries the store again,
// after a short jittered pause. What a process admitted on its own is
// charged to the fleet bucket once the store answers.
const { performance } = require('node:perf_hooks');

const kTake = Symbol.for('ratewarden.fleet.take');
const kGrant = Symbol.for('ratewarden.fleet.grant');
const kRequest = Symbol.for('ratewarden.fleet.request');
const kWait = Symbol.for('ratewarden.fleet.wait');
const kIdle = Symbol.for('ratewarden.fleet.idle');
const kCounters = Symbol.for('ratewarden.fleet.counters');

// A lease covers this many round trips of demand, and at least this long:
// a key of modest demand then calls the store a few times a second at most.
const LEASE_ROUND_TRIPS = 4;
const LEASE_MIN_HORIZON_MS = 100;
// No lease holds more than this share of the ceiling.
const LEASE_SHARE = 32;
// Leases unused this long go back to the fleet.
const IDLE_MS = 2000;
// Under 'refuse', a key is refused this long before it asks again (a store
// that answers meanwhile ends the refusal at once).
const REFUSE_MS = 1000;
// Pauses between probes of a failing store: full jitter, doubling from
// PROBE_FIRST_MS up to PROBE_MAX_MS, so that a fleet does not probe in step
// and a healed store is found within about PROBE_MAX_MS.
const PROBE_FIRST_MS = 10;
const PROBE_MAX_MS = 100;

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

// Tokens a process granted itself while the store was away, until a take
// that carried them as a debit has been answered. Only those of the last
// refillTimeMs are sent, with their ages, and the store charges a whole
// window only those granted since it started. A debit rides on one take at
// a time: sent again only once that take has failed for certain (an error,
// not a time-out: a take that timed out may still land), it is charged once.
// Grants close in time share an entry stamped with the latest of them: it
// may then count in a window that began just after the first, which charges
// more, never less.
class LocalCharges {
  constructor() {
    this.entries = []; // { at, n, carrier }, oldest first; carrier: the take it rides on
    this.carriers = 0;
  }

  add(at, n, refillTimeMs) {
    if (!(n > 0)) return;
    const last = this.entries[this.entries.length - 1];
    if (last && !last.carrier && at - last.at < refillTimeMs / 16) {
      last.at = at;
      last.n += n;
    } else {
      this.entries.push({ at, n, carrier: 0 });
    }
  }

  // The debit for a take sent now ([ageMs, count] pairs), and the id of
  // that take, for settle().
  due(now, refillTimeMs) {
    this.entries = this.entries.filter((e) => e.carrier || e.at > now - refillTimeMs);
    const carrier = ++this.carriers;
    const debit = [];
    for (const e of this.entries) {
      if (e.carrier) continue;
      e.carrier = carrier;
      debit.push([Math.max(0, now - e.at), e.n]);
    }
    return { debit, carrier };
  }

  // The take `carrier` landed (charged: its entries go) or failed for certain.
  settle(carrier, landed) {
    if (!carrier) return;
    if (landed) this.entries = this.entries.filter((e) => e.carrier !== carrier);
    else for (const e of this.entries) if (e.carrier === carrier) e.carrier = 0;
  }

  get empty() { return this.entries.length === 0; }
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
    this.charges = new Map(); // bucket key -> LocalCharges not yet charged
    this.degraded = new Map(); // bucket key -> { settings }, decided by policy
    this.down = false; // the last call to the store failed
    this.probing = false;
    this.probeTimer = null;
    this.probeAttempt = 0;
    this.clockBase = 0; // the add-on's clock less performance.now()
    this.rttMs = 1;
    this.inFlight = new Set();
    this.idleTimer = setInterval(() => this.sweepIdle(), IDLE_MS);
    this.idleTimer.unref();
  }

  // The add-on's clock, in whole ms, as of now.
  nowMs() {
    return Math.floor(performance.now() + this.clockBase);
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
    this.clockBase = now - performance.now();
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
      b = { rate: 0, resetAt: 0, remaining: -1, window: undefined, epoch: '', until: '', answeredAt: 0 };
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

  async refill(warden, [key, maxTokens, refillTimeMs, slidingWindow, attempts, elapsedMs, onHand, largestCost], sentAt) {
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
      if (this.down) {
        this.degrade(warden, key, settings, want);
        return;
      }
      // How long the tokens on hand last at the key's demand: a store that
      // retries lost races lets those who have none go first. Tokens of a
      // local lease count for nothing: they are charged back, and the store
      // should decide again as soon as it can.
      const patienceMs = onHand > 0 && !this.local.has(key) ? onHand / Math.max(b.rate, 1e-6) : 0;
      const answer = await this.ask(warden, key, want, settings, sentAt, patienceMs);
      if (this.closed) return;
      if (answer) this.apply(warden, key, settings, answer, sentAt, sized.lowWater, onHand);
      else this.degrade(warden, key, settings, want);
    } finally {
      this.settle(key);
    }
  }

  // What a take carries besides its amount: the debit of what this process
  // admitted on its own, and, while this process knows the bucket must
  // still exist, its epoch, the most it can hold, its window and the time the
  // store promised to keep it, so that a store that lost the bucket restores
  // it instead of handing out a fresh one. The store judges by its own clock
  // whether that promise still runs, however late the take arrives.
  charge(key, settings, now, withDebit) {
    const out = { debit: [], carrier: 0, epoch: '', ceiling: -1, window: '', until: '' };
    const c = withDebit ? this.charges.get(key) : null;
    if (c) Object.assign(out, c.due(now, settings.refillTimeMs));
    const b = this.buckets.get(key);
    if (b && b.epoch && b.remaining >= 0) {
      if (!settings.slidingWindow) {
        if (now < b.resetAt) Object.assign(out, { epoch: b.epoch, ceiling: b.remaining, window: b.window, until: b.until });
      } else {
        const earned = Math.floor(((now - b.answeredAt) * settings.maxTokens) / settings.refillTimeMs);
        const level = b.remaining + Math.max(0, earned);
        if (level < settings.maxTokens) Object.assign(out, { epoch: b.epoch, ceiling: level, until: b.until });
      }
    }
    return out;
  }

  // One take from the store; its answer, or null when it failed or timed
  // out (counted, and the store marked down). A late answer gives its tokens
  // back in the store's adapter; here it only settles the debit it carried.
  // A probe (want 0) carries no debit: the refills that follow its answer
  // do, so that a probe writes nothing the fleet would race at a heal.
  async ask(warden, key, want, settings, sentAt, patienceMs = 0) {
    const carried = this.charge(key, settings, sentAt, want > 0);
    const started = performance.now();
    const settled = (landed, answer) => {
      const c = carried.carrier ? this.charges.get(key) : null;
      if (c) {
        c.settle(carried.carrier, landed);
        if (c.empty) this.charges.delete(key);
      }
      if (answer && answer.reset) this.countResets(warden);
    };
    let answer;
    try {
      answer = await this.store.take(key, want, settings, {
        debit: carried.debit,
        epoch: carried.epoch,
        ceiling: carried.ceiling,
        window: carried.window,
        until: carried.until,
        patienceMs,
        onLateError: (err) => {
          settled(false);
          if (err && err.abandoned) this.answersAgain();
        },
        onLate: (late) => {
          settled(true, late);
          this.answersAgain();
        },
      });
    } catch (err) {
      // Failed for certain unless it timed out; a time-out settles later.
      if (!(err && err.timedOut)) settled(false);
      this.countError(warden);
      this.fail(performance.now() - started >= this.store.timeoutMs);
      return null;
    }
    settled(true, answer);
    const rtt = performance.now() - started;
    this.rttMs = 0.8 * this.rttMs + 0.2 * rtt;
    this.recover(warden);
    return answer;
  }

  // The store answers again, if late: probe now rather than after a pause.
  answersAgain() {
    if (this.down && this.probeTimer && !this.probing) {
      clearTimeout(this.probeTimer);
      this.probeTimer = null;
      this.probeAttempt = 0;
      this.probe();
    }
  }

  apply(warden, key, settings, answer, sentAt, lowWater, onHand = 0) {
    const b = this.bucket(key);
    this.local.delete(key);
    this.degraded.delete(key);
    // The store's times count from when it answered, which is after the
    // request left: counting them from the sending makes every lease end
    // no later than the store's window does.
    // A store that retried counts its times from its last attempt.
    const from = sentAt + (answer.lateMs > 0 ? answer.lateMs : 0);
    const resetAt = from + (settings.slidingWindow ? answer.nextMs : answer.leaseMs);
    b.resetAt = resetAt;
    b.remaining = answer.remaining;
    b.window = answer.window;
    b.epoch = answer.epoch || '';
    b.until = Number.isFinite(answer.expiresAt) ? String(answer.expiresAt) : '';
    b.answeredAt = from;
    const retryAt = answer.taken === 0 || answer.remaining === 0 ? from + answer.nextMs : 0;
    // A continuous lease has no window to end with: it lives its time from
    // the answer's arrival, and long enough for the tokens still on hand,
    // which share its expiry, as well. Counted from the sending, an answer
    // slower than that (a retransmission, a slow store) would arrive void,
    // and its tokens, counted by the store, be lost to the fleet.
    let expiresAt = from + answer.leaseMs;
    if (settings.slidingWindow) {
      const held = answer.taken + Math.max(0, onHand);
      expiresAt = Math.max(from, this.nowMs())
        + Math.max(answer.leaseMs, Math.ceil((held * settings.refillTimeMs) / settings.maxTokens));
    }
    this.grant(warden, key, [answer.taken, expiresAt, lowWater, answer.taken === 0 ? retryAt : 0,
      0, answer.remaining, resetAt, answer.window]);
    // The store counted nextMs from when the request reached it, which is
    // before its answer arrived: timed from the arrival, the next refill
    // can only reach it once the window has opened.
    if (answer.remaining === 0 && answer.nextMs > 0) this.nextWindow(key, answer.nextMs + 1);
  }

  // The store cannot answer: the policy decides, counted from now (never
  // from the send of a call that timed out), and the store is probed.
  degrade(warden, key, settings, want) {
    if (this.closed) return;
    this.degraded.set(key, { settings });
    this.decide(warden, key, settings, want, this.nowMs());
    this.scheduleProbe();
  }

  decide(warden, key, settings, want, now) {
    if (this.store.onStoreError === 'refuse') {
      const until = now + Math.min(REFUSE_MS, settings.refillTimeMs);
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
    let charges = this.charges.get(key);
    if (!charges) {
      charges = new LocalCharges();
      this.charges.set(key, charges);
    }
    charges.add(now, taken, settings.refillTimeMs);
    // A local lease lasts to the local window's end (whole) or as long as a
    // store lease would (continuous); the store's return replaces it.
    const life = settings.slidingWindow ? Math.ceil(settings.refillTimeMs / LEASE_SHARE) : nextMs;
    this.grant(warden, key, [taken, now + Math.max(1, life), 0, taken === 0 ? now + Math.max(1, nextMs) : 0, 1,
      bucket.tokens, now + nextMs, 'local']);
    if (taken === 0) this.nextWindow(key, Math.max(1, nextMs));
  }

  fail(timedOut) {
    if (!this.down) {
      this.down = true;
      this.probeAttempt = 0;
    }
    // A call that timed out has waited already: the next probe goes soon.
    if (timedOut) this.probeAttempt = 0;
  }

  // The store answered in time: keys decided by policy go back to it now.
  recover(warden) {
    if (!this.down) return;
    this.down = false;
    this.probeAttempt = 0;
    if (this.probeTimer) {
      clearTimeout(this.probeTimer);
      this.probeTimer = null;
    }
    const keys = [...this.degraded.keys()];
    this.degraded.clear();
    let woken = false;
    for (const k of keys) {
      try {
        if (warden[kRequest](k)) woken = true;
      } catch { /* closed */ }
    }
    if (woken) this.wake();
  }

  scheduleProbe() {
    if (this.probeTimer || this.probing || this.closed || !this.down) return;
    const cap = Math.min(PROBE_MAX_MS, PROBE_FIRST_MS * 2 ** this.probeAttempt);
    this.probeAttempt++;
    this.probeTimer = setTimeout(() => {
      this.probeTimer = null;
      this.probe();
    }, Math.random() * cap);
    this.probeTimer.unref();
  }

  // A take of no tokens for the key last decided by policy: answered in
  // time, every key decided by policy asks the store again, its debit riding
  // on that refill. Taking nothing, a probe strands nothing however late it
  // lands.
  probe() {
    const warden = this.warden.deref();
    if (this.closed || !warden || !this.down || this.probing) return;
    const last = [...this.degraded.entries()].pop();
    if (!last) return; // nobody waits on the store; the next refill probes
    const [key, { settings }] = last;
    this.probing = true;
    this.track((async () => {
      try {
        await this.ask(warden, key, 0, settings, this.nowMs());
      } finally {
        this.probing = false;
        this.scheduleProbe();
      }
    })());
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

  countResets(warden) {
    try {
      warden[kCounters](0, 0, 1);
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
    if (this.probeTimer) clearTimeout(this.probeTimer);
    this.probeTimer = null;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    for (const key of [...this.waiters.keys()]) this.settle(key);
    await Promise.all([...unused.map((u) => this.giveBack(warden, u)), ...this.inFlight]);
    // Last: the give-backs above may lose races, and so watch.
    if (typeof this.store._stopWatching === 'function') await this.store._stopWatching();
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

// Whether `warden` has a fleet: its store statistics carry the lease counters.
function hasFleet(warden) {
  try {
    return typeof warden.getStoreStats === 'function' && 'leaseRefills' in warden.getStoreStats();
  } catch {
    return false;
  }
}

module.exports = { wake, controllerOf, waitForLease, hasFleet, internals: { LocalBucket, LocalCharges } };
