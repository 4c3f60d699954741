'use strict';
// The clients a gate tracks, each with a limiter in the RateWarden, kept to a
// bounded number whatever the traffic.
//
// A limiter at rest (full again and unblocked, by the core's own account of
// when that will be) is what a fresh one would be, so it can go. Clients in
// good standing sit in `active`; the ones a removal would forgive (blocked,
// or holding penalty points) in `held`, which is looked at only after every
// client of `active`. Both Maps keep insertion order and work as a clock:
// a request only marks its client seen; the sweep looks at the front, removes
// what is at rest, moves the rest to the back. So a request costs one lookup
// and no reordering, and the sweep does a bounded amount of work each time.

class Client {
  constructor(key, maxTokens, refillTimeMs, sharedKey, policy, now) {
    this.key = key;
    this.maxTokens = maxTokens;
    this.refillTimeMs = refillTimeMs;
    this.sharedKey = sharedKey;
    this.policy = policy;
    this.seen = now;
    this.placed = now;
    // Gate time from which the limiter is full again and unblocked.
    this.restAt = now;
    this.blockedUntil = 0;
    // Gate time of the first penalty of a run of them; 0: none known.
    this.penaltyAt = 0;
    this.held = false;
  }
}

// Sweep work of one request: removals while the front is at rest, and
// a few moves of clients that are not.
const MOVES_PER_STEP = 2;
const MIN_REMOVALS_PER_STEP = 16;

class ClientTable {
  constructor(warden, maxClients, penaltyDecayMs) {
    this.warden = warden;
    this.maxClients = maxClients;
    this.penaltyDecayMs = penaltyDecayMs;
    this.active = new Map();
    this.held = new Map();
  }

  get size() {
    return this.active.size + this.held.size;
  }

  get(key) {
    const c = this.active.get(key);
    return c !== undefined ? c : this.held.get(key);
  }

  /** Makes room for one more client, then adds it. */
  add(client, now) {
    if (this.size >= this.maxClients) this.evict(now);
    this.active.set(client.key, client);
  }

  remove(client) {
    (client.held ? this.held : this.active).delete(client.key);
    this.warden.removeLimiter(client.key);
  }

  // Moves a client between the two groups, to the back of its new one.
  place(client, held, now) {
    (client.held ? this.held : this.active).delete(client.key);
    client.held = held;
    client.placed = now;
    (held ? this.held : this.active).set(client.key, client);
  }

  isHeld(client, now) {
    return client.penaltyAt !== 0 || client.blockedUntil > now;
  }

  /**
   * Removes the longest-idle client to stay within maxClients: one at rest
   * if the front offers one, else the least recently seen of a few, and a
   * held client only when no other is left. Removal forgives: the client
   * comes back with a full bucket and no points.
   */
  evict(now) {
    let oldest;
    let looked = 0;
    for (const c of this.active.values()) {
      // Held clients found here are moved where they belong, once each.
      if (this.isHeld(c, now)) { this.place(c, true, now); continue; }
      if (now >= c.restAt) { oldest = c; break; }
      if (oldest === undefined || c.seen < oldest.seen) oldest = c;
      if (++looked === 4) break;
    }
    if (oldest === undefined) {
      for (const c of this.held.values()) {
        if (oldest === undefined || c.seen < oldest.seen) oldest = c;
        if (++looked === 4) break;
      }
    }
    this.remove(oldest);
  }

  /**
   * One step of the sweep, run by each request: removes at-rest clients
   * from the front of `active` (more of them while the table is large, so
   * that a spray is reclaimed at the pace it came in), moves a few that are
   * not to the back or into `held`, and looks at one held client.
   */
  step(now) {
    let removals = Math.max(MIN_REMOVALS_PER_STEP, this.size >> 10);
    let moves = MOVES_PER_STEP;
    for (const c of this.active.values()) {
      if (this.isHeld(c, now)) {
        this.place(c, true, now);
      } else if (now >= c.restAt) {
        this.remove(c);
        if (--removals === 0) break;
        continue;
      } else {
        this.place(c, false, now);
      }
      if (--moves === 0) break;
    }
    const h = this.held.values().next().value;
    if (h !== undefined) this.release(h, now);
  }

  // A held client whose points have decayed or whose block has ended goes
  // back to the others; any other goes to the back of `held`.
  release(c, now) {
    if (c.penaltyAt !== 0 && now - c.penaltyAt >= this.penaltyDecayMs) {
      this.warden.removePenalty(c.key, Number.MAX_SAFE_INTEGER);
      c.penaltyAt = 0;
    }
    this.place(c, this.isHeld(c, now), now);
  }

  /** Sweeps everything once: what is at rest goes, decayed points are taken off. Returns the number removed. */
  sweep(now) {
    let removed = 0;
    for (const c of [...this.held.values()]) this.release(c, now);
    for (const c of [...this.active.values()]) {
      if (this.isHeld(c, now)) {
        this.place(c, true, now);
      } else if (now >= c.restAt) {
        this.remove(c);
        removed++;
      }
    }
    return removed;
  }
}

module.exports = { Client, ClientTable };
