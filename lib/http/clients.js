'use strict';
// The clients a gate tracks, each with a limiter in the RateWarden, kept to a
// bounded number whatever the traffic.
//
// A limiter at rest (full again and unblocked, by the core's own account of
// when that will be) is what a fresh one would be, so it can go. Clients in
// good standing sit in `active`; the ones whose removal would forgive
// something (blocked, or holding penalty points) move to `held`, so that
// eviction reaches them only once no other client is left. Neither Map is
// ever reordered by a request: a request looks its client up and notes the
// time. A sweep cursor walks each Map a few entries per request, removing
// what is at rest, and starts over at the end, so the work of a request is
// bounded and a spray of one-time clients goes as fast as it came.

class Client {
  constructor(id, key, tier, now) {
    // The client key, which the Maps go by, and the RateWarden key, made
    // once: a request then builds no string to find its limiter.
    this.id = id;
    this.key = key;
    // { maxTokens, refillTimeMs, policy }: shared by every client of a tier.
    this.tier = tier;
    this.seen = now;
    // Gate time from which the limiter is full again and unblocked.
    this.restAt = now;
    this.blockedUntil = 0;
    // Gate time of the last penalty given through the gate (or of the first
    // decision that showed points given straight to the RateWarden); 0: none.
    this.penaltyAt = 0;
    this.held = false;
  }
}

// Work of one request: entries looked at beyond those removed, and removals
// (more while the table is large, so that a spray is reclaimed at the pace
// it came in).
const LOOKS_PER_STEP = 2;
const MIN_REMOVALS_PER_STEP = 16;
// Clients compared to pick the longest idle, as Redis samples for its LRU.
const EVICTION_SAMPLE = 8;

class ClientTable {
  constructor(warden, maxClients, penaltyDecayMs, coreNow, blockDurationMs = 0) {
    this.warden = warden;
    // On a host table other processes decide on the same limiters, so one at
    // rest by this gate's account may be in use elsewhere.
    this.shared = typeof warden.sharedMemory === 'string';
    this.coreNow = coreNow;
    this.blockDurationMs = blockDurationMs;
    this.maxClients = maxClients;
    this.penaltyDecayMs = penaltyDecayMs;
    this.active = new Map();
    this.held = new Map();
    this.activeCursor = this.active.values();
    this.heldCursor = this.held.values();
  }

  get size() {
    return this.active.size + this.held.size;
  }

  get(id) {
    const c = this.active.get(id);
    return c !== undefined ? c : this.held.get(id);
  }

  /** Makes room for one more client, then adds it. */
  add(client, now) {
    if (this.size >= this.maxClients) this.evict(now);
    this.active.set(client.id, client);
  }

  remove(client) {
    (client.held ? this.held : this.active).delete(client.id);
    this.warden.removeLimiter(client.key);
  }

  isHeld(client, now) {
    return client.penaltyAt !== 0 || client.blockedUntil > now;
  }

  atRest(c, now) {
    if (now < c.restAt || this.isHeld(c, now)) return false;
    if (!this.shared) return true;
    // The shared entry's last use, in whole seconds: a window (and any block
    // it may have started) and a second must have passed since, or a limiter
    // that another worker is using would go.
    const last = this.warden.getLastUsed(c.key);
    if (last < 0) return true;
    const quiet = this.coreNow() - last - 1000;
    const needed = Math.max(c.tier.refillTimeMs, this.blockDurationMs);
    if (quiet >= needed) return true;
    c.restAt = now + needed - quiet;
    return false;
  }

  /** Puts a client in the group its standing calls for; a no-op when it is there. */
  settle(client, now) {
    const held = this.isHeld(client, now);
    if (held === client.held) return;
    (client.held ? this.held : this.active).delete(client.id);
    client.held = held;
    (held ? this.held : this.active).set(client.id, client);
  }

  // The next entry under a cursor, starting the walk over at the end.
  next(group) {
    const cursor = group === this.active ? 'activeCursor' : 'heldCursor';
    let r = this[cursor].next();
    if (r.done) {
      this[cursor] = group.values();
      r = this[cursor].next();
    }
    return r.value;
  }

  /**
   * Removes one client to stay within maxClients: the first at rest, else
   * the least recently seen, of a sample under the sweep cursor; a held
   * client only when no other is left. Removal forgives: the client comes
   * back with a full bucket and no points.
   */
  evict(now) {
    const group = this.active.size > 0 ? this.active : this.held;
    let oldest;
    for (let i = 0; i < EVICTION_SAMPLE && i < group.size; i++) {
      const c = this.next(group);
      if (this.atRest(c, now)) { oldest = c; break; }
      if (oldest === undefined || c.seen < oldest.seen) oldest = c;
    }
    this.remove(oldest);
  }

  /** One step of the sweep, run by each request. */
  step(now) {
    const active = this.active;
    let removals = Math.max(MIN_REMOVALS_PER_STEP, this.size >> 10);
    let looks = LOOKS_PER_STEP;
    while (active.size > 0) {
      const c = this.next(active);
      if (this.atRest(c, now)) {
        this.remove(c);
        if (--removals === 0) break;
      } else {
        this.settle(c, now);
        if (--looks === 0) break;
      }
    }
    if (this.held.size > 0) this.release(this.next(this.held), now);
  }

  // A held client whose points have decayed, or whose block has ended,
  // goes back to the others.
  release(c, now) {
    if (c.penaltyAt !== 0 && now - c.penaltyAt >= this.penaltyDecayMs) {
      this.warden.removePenalty(c.key, Number.MAX_SAFE_INTEGER);
      c.penaltyAt = 0;
    }
    this.settle(c, now);
  }

  /** Sweeps everything once: decayed points are taken off, what is at rest goes. Returns the number removed. */
  sweep(now) {
    let removed = 0;
    for (const c of [...this.held.values()]) this.release(c, now);
    for (const c of [...this.active.values()]) {
      if (this.atRest(c, now)) {
        this.remove(c);
        removed++;
      } else {
        this.settle(c, now);
      }
    }
    return removed;
  }
}

module.exports = { Client, ClientTable };
