'use strict';
// Fleet budgets: one token bucket per distributedKey, held in the user's own
// Redis or NATS, spent in-process from leases. This module holds the store
// side; lib/fleet-lease.js drives the leases of each RateWarden.
const crypto = require('node:crypto');
const scripts = require('./fleet-scripts');
const lease = require('./fleet-lease');

const DEFAULT_PREFIX = 'rlf:';
const DEFAULT_TIMEOUT_MS = 1000;
// Keys past this many bytes are stored under their digest: a store key is
// sent with every call, and NATS closes a connection whose subject is too long.
const LONG_KEY_BYTES = 512;

const kFleet = Symbol.for('ratewarden.fleet');

class FleetStoreError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = 'FleetStoreError';
  }
}

const REDIS_OPTIONS = ['prefix', 'timeoutMs', 'onStoreError'];
const NATS_OPTIONS = [...REDIS_OPTIONS, 'bucket', 'ttlMs'];

function readOptions(options, who, known) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') throw new TypeError(`${who}: options must be an object`);
  for (const name of Object.keys(options)) {
    if (!known.includes(name)) throw new TypeError(`${who}: unknown option "${name}" (known: ${known.join(', ')})`);
  }
  const prefix = options.prefix === undefined ? DEFAULT_PREFIX : options.prefix;
  if (typeof prefix !== 'string') throw new TypeError(`${who}: prefix must be a string`);
  const timeoutMs = options.timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : options.timeoutMs;
  if (typeof timeoutMs !== 'number' || !(timeoutMs > 0) || !Number.isFinite(timeoutMs) || timeoutMs > 2147483647) {
    throw new TypeError(`${who}: timeoutMs must be a positive number of milliseconds, at most 2147483647`);
  }
  const onStoreError = options.onStoreError === undefined ? 'local' : options.onStoreError;
  if (onStoreError !== 'local' && onStoreError !== 'refuse') {
    throw new TypeError(`${who}: onStoreError must be 'local' or 'refuse'`);
  }
  return { prefix, timeoutMs, onStoreError };
}

function digest(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('base64url');
}

// Redis keys are binary-safe, so a key is stored as its bytes, and a key too
// long for that under its digest. The prefix stays in front, where ACLs and
// SCAN patterns look for it; what follows it ends in "#" and the key's byte
// length, or in "#h" after a digest. Read from its end, that tail gives its
// own length, so no tail is the end of another and no two (prefix, key)
// pairs meet, whatever bytes either holds.
function redisKey(prefix, key) {
  const bytes = Buffer.from(key, 'utf8');
  return bytes.length <= LONG_KEY_BYTES ? `${prefix}${key}#${bytes.length}` : `${prefix}${digest(bytes)}#h`;
}

// NATS keys allow only [-/_=.A-Za-z0-9], and ".", "*" and ">" mean something
// to subjects. base64url uses letters, digits, "-" and "_" and is one-to-one,
// so two keys never meet; the prefix is encoded the same way, as its own token.
function natsHead(prefix) {
  return prefix === '' ? '' : `${Buffer.from(prefix, 'utf8').toString('base64url')}.`;
}

function natsKey(prefix, key) {
  const bytes = Buffer.from(key, 'utf8');
  const head = natsHead(prefix);
  // An empty key still needs a token: "=" is outside base64url's alphabet.
  if (bytes.length === 0) return `${head}k.=`;
  return bytes.length <= LONG_KEY_BYTES ? `${head}k.${bytes.toString('base64url')}` : `${head}h.${digest(bytes)}`;
}

const DAY_MS = 86400000;

function finite(x) {
  return typeof x === 'number' && Number.isFinite(x);
}

// The same bucket arithmetic as the Redis scripts, for stores that hold a
// value and no code. `state` is { t, s, w, e } or null; answers the state
// brought up to `now`. A state that is not this style's, or holds a value no
// write of ours makes (not finite, negative, a window further ahead than a
// day past its length, more than any clock steps back), starts afresh with
// a new epoch.
function advance(state, now, { maxTokens: max, refillTimeMs: period, slidingWindow }) {
  const w = slidingWindow ? '1' : '0';
  let tokens;
  let stamp;
  let epoch;
  if (!state || typeof state !== 'object' || !finite(state.t) || !finite(state.s) || state.w !== w
      || state.t < 0 || state.s > now + period + DAY_MS) {
    tokens = max;
    stamp = now;
    epoch = newEpoch(now);
  } else if (slidingWindow) {
    tokens = state.t;
    stamp = state.s;
    epoch = ownEpoch(state, now);
    if (now > stamp) {
      const earned = Math.floor(((now - stamp) * max) / period);
      if (tokens + earned >= max) {
        tokens = max;
        stamp = now;
      } else if (earned > 0) {
        tokens += earned;
        stamp += (earned * period) / max;
      }
    }
  } else if (now >= state.s + period) {
    tokens = max;
    stamp = now;
    epoch = ownEpoch(state, now);
  } else {
    tokens = state.t;
    stamp = state.s;
    epoch = ownEpoch(state, now);
  }
  if (tokens > max) tokens = max;
  return { t: tokens, s: stamp, w, e: epoch };
}

// A state written without an epoch (by hand, or by a release before epochs)
// keeps its tokens and gets one.
function ownEpoch(state, now) {
  return typeof state.e === 'string' && state.e !== '' ? state.e : newEpoch(now);
}

let epochs = 0;
function newEpoch(now) {
  return `${Math.floor(now)}.${process.pid}.${++epochs}.${crypto.randomBytes(4).toString('hex')}`;
}

// What a take carries besides its amount (see lib/fleet-lease.js): a debit
// for tokens admitted without the store ([ageMs, count] pairs; a whole
// window is charged those admitted since it started), and the caller's view of a bucket
// it knows must still exist. A bucket of another epoch is one the store lost
// and made again (before the time it was promised to last; after it, a new
// bucket is a new window): it holds no more than the caller saw left, and a
// whole window keeps the start it had.
function applyCharge(state, now, { maxTokens: max, refillTimeMs: period, slidingWindow }, charge) {
  let reset = 0;
  if (charge && charge.epoch && finite(charge.ceiling) && charge.ceiling >= 0 && finite(Number(charge.until))
      && now < Number(charge.until) && state.e !== charge.epoch) {
    reset = 1;
    if (state.t > charge.ceiling) state.t = Math.floor(charge.ceiling);
    const start = Number(charge.window);
    if (!slidingWindow && finite(start) && start <= now && start + period > now) state.s = start;
  }
  let debit = 0;
  for (const [age, n] of debits(charge)) if (slidingWindow || now - age >= state.s) debit += n;
  if (debit > 0) state.t = Math.max(0, state.t - debit);
  if (state.t > max) state.t = max;
  return reset;
}

// The debit pairs of a charge, whole non-negative numbers only.
function debits(charge) {
  const list = charge && Array.isArray(charge.debit) ? charge.debit : [];
  return list.filter((d) => Array.isArray(d) && d.every((x) => finite(x) && x >= 0)).map(([a, n]) => [Math.floor(a), Math.floor(n)]);
}

function takeFrom(state, now, amount, settings, charge) {
  const { maxTokens: max, refillTimeMs: period, slidingWindow } = settings;
  const reset = applyCharge(state, now, settings, charge);
  const share = Math.max(1, Math.ceil(state.t / 4));
  const taken = Math.max(0, Math.min(amount, state.t, share));
  state.t -= taken;
  let nextMs;
  let leaseMs;
  if (slidingWindow) {
    nextMs = state.t > 0 ? 0 : Math.max(1, Math.ceil(state.s + period / max - now));
    leaseMs = Math.max(1, Math.ceil((Math.max(taken, Math.ceil(max / 32)) * period) / max));
  } else {
    leaseMs = Math.max(1, Math.ceil(state.s + period - now));
    nextMs = state.t > 0 ? 0 : leaseMs;
  }
  // When the bucket would be full again: until then the caller may count on it.
  const full = slidingWindow ? state.s + ((max - state.t) * period) / max : state.s + period;
  return { taken, remaining: state.t, nextMs, leaseMs, window: String(state.s), epoch: state.e, reset, expiresAt: Math.ceil(full) };
}

const STORE_WARNING = 'RateWardenStoreWarning';

function abandoned() {
  const err = new FleetStoreError('a fleet refill answered after its time-out was not written');
  err.abandoned = true;
  return err;
}

// Races `promise` against `ms`; past it, rejects with a FleetStoreError
// (its `timedOut` true), and hands what the call does later to `onLate` or
// `onLateError` instead of dropping it.
// `call`, when given, has its `timedOut` set then, for the store code still
// at work on it.
function withTimeout(promise, ms, what, onLate, onLateError, call) {
  let timer;
  let timedOut = false;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => {
      timedOut = true;
      if (call) call.timedOut = true;
      const err = new FleetStoreError(`${what} took longer than ${ms} ms`);
      err.timedOut = true;
      reject(err);
    }, ms);
  });
  promise.then((value) => { if (timedOut && onLate) onLate(value); },
    (err) => { if (timedOut && onLateError) onLateError(err); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// What every adapter shares: option reading, the time limit, the warnings
// of an outage, and the brand that `new RateWarden({ fleet })` checks.
class FleetStore {
  constructor(kind, options) {
    this.kind = kind;
    Object.assign(this, options);
    Object.defineProperty(this, kFleet, { value: true });
    Object.defineProperty(this, 'outage', { value: false, writable: true });
  }

  // Takes up to `amount` tokens of the bucket `key`; resolves to
  // { taken, remaining, nextMs, leaseMs, window, epoch, reset, expiresAt,
  // lateMs } or rejects with the store's error. nextMs and leaseMs count from
  // lateMs after the call; expiresAt is on the store's clock. `charge`
  // ({ debit, epoch, ceiling, window, until, onLate, onLateError }) is
  // optional. A take answered after it timed out gives its tokens back: no
  // one else would spend them. A store that takes in several steps stops
  // before its write once the take timed out, and rejects with `abandoned`
  // set: nothing was taken, and the store did answer.
  take(key, amount, settings, charge) {
    const onLate = (answer) => {
      if (answer && answer.taken > 0) this.giveBack(key, answer.taken, settings, answer.window).catch(() => {});
      if (charge && charge.onLate) charge.onLate(answer);
    };
    const onLateError = (err) => { if (charge && charge.onLateError) charge.onLateError(err); };
    const call = { timedOut: false };
    return this._watch(withTimeout(this._take(key, amount, settings, charge, call), this.timeoutMs, 'a fleet refill', onLate,
      onLateError, call));
  }

  // The add-on calls this from tryRequest when a lease of `warden` wants a refill.
  wake(warden) {
    lease.wake(this, warden);
  }

  // Returns unspent tokens of a lease taken in `window`. Its time limit
  // counts from its own write: a store may first wait `_rideMs()` for
  // another write to carry it.
  giveBack(key, amount, settings, window) {
    return this._watch(withTimeout(this._giveBack(key, amount, settings, window), this._rideMs() + this.timeoutMs,
      'a fleet give-back'));
  }

  _rideMs() {
    return 0;
  }

  // Ends what the store keeps open for this process beside the caller's
  // client (NATS: the watches of keys that lost races); RateWarden#close
  // calls it.
  async _stopWatching() {}

  describe() {
    return `${this.kind === 'redis' ? 'Redis' : 'NATS'} fleet store (prefix ${JSON.stringify(this.prefix)})`;
  }

  // One warning when an outage starts, one when it ends; the counters of
  // getStoreStats() count every failure.
  _watch(call) {
    return call.then((value) => {
      if (this.outage) {
        this.outage = false;
        process.emitWarning(`ratewarden: the ${this.describe()} answers again`,
          { type: STORE_WARNING, code: 'RATEWARDEN_STORE_RECOVERED' });
      }
      return value;
    }, (err) => {
      if (!this.outage) {
        this.outage = true;
        const why = err && err.message ? err.message : String(err);
        process.emitWarning(`ratewarden: the ${this.describe()} failed: ${why}; deciding by onStoreError '${this.onStoreError}' until it answers`,
          { type: STORE_WARNING, code: 'RATEWARDEN_STORE_UNAVAILABLE' });
      }
      throw err;
    });
  }
}

function isIoredis(client) {
  return typeof client.evalsha === 'function' && typeof client.defineCommand === 'function';
}

function isNodeRedis(client) {
  return typeof client.evalSha === 'function' && typeof client.eval === 'function';
}

class RedisFleet extends FleetStore {
  constructor(client, options) {
    super('redis', options);
    Object.defineProperty(this, 'client', { value: client });
    this._call = isIoredis(client) ? this._ioredis : this._nodeRedis;
  }

  _settingsArgs(amount, { maxTokens, refillTimeMs, slidingWindow }) {
    return [String(amount), String(maxTokens), String(refillTimeMs), slidingWindow ? '1' : '0'];
  }

  // The script by digest first; a server that has lost its script cache (a
  // restart, a failover to a replica) answers NOSCRIPT and gets the text.
  async _ioredis(sha, text, key, args) {
    try {
      return await this.client.evalsha(sha, 1, key, ...args);
    } catch (err) {
      if (!/NOSCRIPT/.test(String(err && err.message))) throw err;
      return this.client.eval(text, 1, key, ...args);
    }
  }

  async _nodeRedis(sha, text, key, args) {
    const call = { keys: [key], arguments: args };
    try {
      return await this.client.evalSha(sha, call);
    } catch (err) {
      if (!/NOSCRIPT/.test(String(err && err.message))) throw err;
      return this.client.eval(text, call);
    }
  }

  async _take(key, amount, settings, charge) {
    const args = this._settingsArgs(amount, settings);
    const c = charge || {};
    args.push(debits(c).map(([age, n]) => `${age}:${n}`).join(','), String(c.epoch || ''),
      String(Number.isFinite(c.ceiling) ? Math.floor(c.ceiling) : -1), String(c.window || ''), String(c.until || ''));
    const reply = await this._call(scripts.TAKE_SHA, scripts.TAKE, redisKey(this.prefix, key), args);
    return {
      taken: Number(reply[0]),
      remaining: Number(reply[1]),
      nextMs: Number(reply[2]),
      leaseMs: Number(reply[3]),
      window: String(reply[4]),
      epoch: String(reply[5]),
      reset: Number(reply[6]),
      expiresAt: Number(reply[7]),
    };
  }

  async _giveBack(key, amount, settings, window) {
    const args = this._settingsArgs(amount, settings);
    args.push(String(window));
    return Number(await this._call(scripts.GIVE_BACK_SHA, scripts.GIVE_BACK, redisKey(this.prefix, key), args));
  }
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// The pause after a lost race. The writers that collide are mostly a fleet
// refilling at once (a window's start, a heal), and a race has one winner.
// Who has no tokens on hand retries at once, within a millisecond, however
// many races it lost: its retry already trails every process that reads
// afresh (it learns of the winner only when the winner does), and a longer
// pause only let those in first, so that one process could lose ten races
// in a row. Who has some (`patienceMs` of demand) lets a round pass: one to
// two attempts' time, never more than three quarters of its patience.
// Before its first attempt, a take with patience waits up to a quarter of
// it, and never longer than an attempt takes: a process that is out then
// gets a turn between two refills of one that is not.
function patientStart(patienceMs, attemptMs) {
  return patienceMs > 0 ? Math.random() * Math.min(patienceMs / 4, attemptMs) : 0;
}

function raceBackoff(attemptMs, patienceMs) {
  if (!(patienceMs > 0)) return Math.random();
  return Math.min(patienceMs * 0.75, Math.max(2, attemptMs) * (1 + Math.random()));
}

// How long a give-back waits for a write of its key to ride on: a few
// attempts' time, and never more than half the time limit.
const RIDE_MIN_MS = 5;
const RIDE_ATTEMPTS = 4;

// A key that lost no race this long is no longer watched.
const FOLLOW_MS = 5000;
// At most this many keys watched at once per store (see NatsFleet#_follow).
const MAX_WATCHED_KEYS = 64;

// The revision the server says a key is at, from its refusal of a stale
// write; or one past the revision written on.
function conflictRevision(err, entry) {
  const m = /wrong last sequence: (\d+)/.exec(String(err && err.message));
  const said = m ? Number(m[1]) : NaN;
  return Number.isFinite(said) && said > 0 ? said : (entry && entry.revision ? entry.revision + 1 : 1);
}

function isConflict(err) {
  // The server refuses a write whose expected revision is stale with
  // "wrong last sequence" (API error 10071).
  const text = String(err && err.message);
  return /wrong last sequence|10071|10164/.test(text) || (err && (err.api_error?.err_code === 10071));
}

// NATS holds the bucket's state as a small JSON value, changed by a write
// conditional on the revision read. The server stamps every message it
// stores; the clock is read from the stamps of this process's own writes.
class NatsFleet extends FleetStore {
  constructor(kvOrConnection, options, openBucket) {
    super('nats', options);
    Object.defineProperty(this, 'source', { value: kvOrConnection });
    this._kv = openBucket;
    // Server time = Date.now() + offset, learned from our writes. Until the
    // first one the local clock stands in.
    this._offset = 0;
    this._offsetError = Infinity;
    this._clockPromise = null;
    this._attemptMs = 0; // how long a read and a write take, lately
    this._followed = new Map(); // store key -> what a watch of it last told
    this._sweeper = null;
    this._returns = new Map(); // store key -> give-backs waiting for a write to ride on
  }

  kv() {
    if (typeof this._kv === 'function') {
      const open = this._kv;
      this._kv = Promise.resolve().then(open);
      this._kv.catch(() => { this._kv = open; });
    }
    return Promise.resolve(this._kv);
  }

  // One write and one read of a key of our own: the stamp the server put on
  // the write lies between the moments it was sent and acknowledged.
  async _learnClock(kv) {
    const key = `${natsHead(this.prefix)}clock`;  // no bucket key has this token
    const sent = Date.now();
    const rev = await kv.put(key, encoder.encode(String(sent)));
    const acked = Date.now();
    const entry = await kv.get(key);
    if (entry && entry.revision === rev) this._learn(entry.created, sent, acked);
  }

  _learn(created, sent, acked) {
    const stamp = created instanceof Date ? created.getTime() : Number(new Date(created));
    if (!Number.isFinite(stamp)) return;
    const error = (acked - sent) / 2;
    // Keep the estimate with the narrowest bracket; let it age so that drift
    // of either clock is followed.
    if (error <= this._offsetError + 1) {
      this._offset = stamp - (sent + acked) / 2;
      this._offsetError = error;
    } else {
      this._offsetError += 1;
    }
  }

  now() {
    return Date.now() + this._offset;
  }

  // Reads the key, and writes what `change` makes of it on the condition
  // that no one wrote in between, retrying a lost race. A `call` that timed
  // out meanwhile is not written: its answer would only be given back, and
  // each write is one more for the fleet to race.
  //
  // `change(state, now, board)` may call `board(next, settings)`: the
  // give-backs waiting on the key are added to `next` and ride on its write,
  // settled once it is written, or refused for certain.
  async _change(key, change, call, patienceMs) {
    const kv = await this.kv();
    if (this._offsetError === Infinity) {
      if (!this._clockPromise) this._clockPromise = this._learnClock(kv).finally(() => { this._clockPromise = null; });
      await this._clockPromise;
    }
    const storeKey = natsKey(this.prefix, key);
    const started = Date.now();
    const deadline = started + this.timeoutMs;
    const wait = Math.min(patientStart(patienceMs, this._attemptMs), deadline - started - 1);
    if (wait >= 1) await new Promise((r) => setTimeout(r, wait));
    let known = 0; // the revision a lost race said the key is at
    let riding = [];
    const board = (next, settings) => {
      riding = this._board(storeKey, next, settings);
      return riding.some((r) => r.back > 0);
    };
    for (;;) {
      const attemptStarted = Date.now();
      const entry = await this._latest(kv, storeKey, known);
      const mine = this._mine;
      if (mine && entry && entry.key === mine.key && entry.revision === mine.rev) {
        this._learn(entry.created, mine.sent, mine.acked);
        this._mine = null;
      }
      let state = null;
      if (entry && entry.operation === 'PUT' && entry.value && entry.value.length) {
        try { state = JSON.parse(decoder.decode(entry.value)); } catch { state = null; }
      }
      // The answer's times count from this moment, not from the first
      // attempt: a lease must not lose the time spent in lost races.
      const computedAt = Date.now();
      const { result, next } = change(state, this.now(), board);
      if (result && typeof result === 'object') result.lateMs = computedAt - started;
      if (!next) {
        this._settleReturns(storeKey, riding, true);
        return result;
      }
      if (call && call.timedOut) {
        this._settleReturns(storeKey, riding, false);
        throw abandoned();
      }
      const value = encoder.encode(JSON.stringify(next));
      const sent = Date.now();
      try {
        const rev = entry && entry.revision ? await kv.update(storeKey, value, entry.revision)
          : await kv.create(storeKey, value);
        const acked = Date.now();
        this._mine = { key: storeKey, rev, sent, acked };
        // A write acknowledged after its call timed out timed the outage,
        // not the store: it would stretch every wait sized on this.
        if (!(call && call.timedOut)) {
          this._attemptMs = this._attemptMs === 0 ? acked - attemptStarted : 0.8 * this._attemptMs + 0.2 * (acked - attemptStarted);
        }
        this._settleReturns(storeKey, riding, true);
        return result;
      } catch (err) {
        // Refused, it wrote nothing, and its give-backs wait for the next
        // write. Any other failure may have written them: they are not
        // written again, which could return twice.
        const refused = isConflict(err);
        this._settleReturns(storeKey, riding, refused ? false : null);
        riding = [];
        if (!refused || Date.now() + 1 >= deadline) throw err;
        known = conflictRevision(err, entry);
        this._follow(kv, storeKey);
        const pause = Math.min(raceBackoff(Date.now() - attemptStarted, patienceMs), deadline - Date.now() - 1);
        await new Promise((r) => setTimeout(r, pause));
        if (call && call.timedOut) throw abandoned();
      }
    }
  }

  // The key's entry at revision `known` or later. After a lost race (known
  // > 0), from the watch of the key when it has told of one (it tells of a
  // write about as soon as the writer hears back); else read. A first
  // attempt always reads: an answer must come from the store, never from
  // what a watch cut off by a partition last told. A watch that lags costs
  // a lost race, never a wrong write: the write is conditional.
  async _latest(kv, storeKey, known) {
    const followed = known > 0 ? this._followed.get(storeKey) : null;
    if (followed && !followed.silent) {
      if (!(followed.entry && followed.entry.revision >= known)) {
        await followed.arrival(Math.max(2, this._attemptMs / 2));
      }
      const e = followed.entry;
      if (e && e.revision >= known) return e;
    }
    return kv.get(storeKey);
  }

  // Watches `storeKey` until it has lost no race for FOLLOW_MS: a fleet
  // that races for a bucket then spends one round trip a race (a write),
  // where it spent two (a read and a write). A watch that cannot be made
  // (a client without one, a user not allowed consumers) is not tried again
  // while the key keeps losing races.
  _follow(kv, storeKey) {
    const known = this._followed.get(storeKey);
    if (known) {
      known.until = Date.now() + FOLLOW_MS;
      return;
    }
    // Each watch is a consumer on the server, for this process and key: a
    // fleet racing on thousands of keys at once (one per client of a
    // policy) watches only the first MAX_WATCHED_KEYS, and reads the rest.
    if (typeof kv.watch !== 'function' || this._followed.size >= MAX_WATCHED_KEYS) return;
    const waiters = new Set();
    const wakeAll = () => { for (const done of [...waiters]) done(); };
    let iter = null;
    let ended = false;
    // Stopping the client's iterator only unsubscribes: the server keeps an
    // ephemeral consumer with no interest for a long while, so it is
    // deleted too (the iterator of @nats-io/kv holds it as `_data`).
    const release = () => {
      iter.stop();
      const consumer = iter._data;
      followed.released = consumer && typeof consumer.delete === 'function' ? consumer.delete().catch(() => {}) : null;
    };
    const followed = {
      entry: null,
      until: Date.now() + FOLLOW_MS,
      arrival: (ms) => new Promise((resolve) => {
        const done = () => { clearTimeout(timer); waiters.delete(done); resolve(); };
        const timer = setTimeout(done, ms);
        waiters.add(done);
      }),
      stop: () => {
        if (ended) return;
        ended = true;
        if (this._followed.get(storeKey) === followed) this._followed.delete(storeKey);
        wakeAll();
        if (iter) release();
      },
      ended: null,
      released: null,
      silent: false, // ended or broken: nothing to wait for
    };
    this._followed.set(storeKey, followed);
    this._sweepFollowed();
    followed.ended = (async () => {
      iter = await kv.watch({ key: storeKey });
      if (ended) release();
      for await (const e of iter) {
        if (e && Number.isFinite(e.revision) && !(followed.entry && followed.entry.revision >= e.revision)) followed.entry = e;
        wakeAll();
      }
    })().catch(() => {}).finally(() => {
      // Ended or broken: what it last told may go stale, so it tells no more,
      // and a retry reads at once rather than wait for it.
      followed.entry = null;
      followed.silent = true;
      wakeAll();
    });
  }

  // One timer for all watches, while there are any: ends those whose key
  // has lost no race for FOLLOW_MS.
  _sweepFollowed() {
    if (this._sweeper) return;
    this._sweeper = setInterval(() => {
      const now = Date.now();
      for (const followed of [...this._followed.values()]) if (now > followed.until) followed.stop();
      if (this._followed.size === 0) {
        clearInterval(this._sweeper);
        this._sweeper = null;
      }
    }, FOLLOW_MS / 4);
    this._sweeper.unref();
  }

  async _stopWatching() {
    const all = [...this._followed.values()];
    for (const followed of all) followed.stop();
    if (this._sweeper) {
      clearInterval(this._sweeper);
      this._sweeper = null;
    }
    // A watch still being made ends once it is; a connection that never
    // answers does not hold close() past timeoutMs.
    let timer;
    const limit = new Promise((r) => { timer = setTimeout(r, this.timeoutMs); });
    await Promise.race([Promise.all(all.map((f) => f.ended.then(() => f.released))), limit]);
    clearTimeout(timer);
  }

  _take(key, amount, settings, charge, call) {
    return this._change(key, (state, now, board) => {
      const next = advance(state, now, settings);
      const tokens = next.t;
      // A probe stays a read: it writes nothing for the fleet to race.
      const returned = state && amount > 0 ? board(next, settings) : false;
      const result = takeFrom(next, now, amount, settings, charge);
      // A take that changes nothing (a probe, a refill of an empty bucket)
      // writes nothing: it races no one, which counts when a fleet comes
      // back at once after a heal or at a window's start. Taking nothing,
      // with no debit, leaves a bucket just as advance finds it again.
      const unchanged = !returned && state && state.e === next.e && next.t === tokens && !result.reset;
      return { result, next: unchanged ? null : next };
    }, call, charge && charge.patienceMs);
  }

  _rideMs() {
    return Math.min(this.timeoutMs / 2, Math.max(RIDE_MIN_MS, RIDE_ATTEMPTS * this._attemptMs));
  }

  // A give-back waits a little for this process's next write of the key
  // and rides on it. Most come from a take answered after its time-out,
  // at a heal, just as the same process refills: written on their own they
  // would be one more writer in the race of the whole fleet, and race that
  // very refill.
  _giveBack(key, amount, settings, window) {
    const storeKey = natsKey(this.prefix, key);
    return new Promise((resolve, reject) => {
      let queue = this._returns.get(storeKey);
      if (!queue) {
        queue = { key, items: [], timer: null };
        this._returns.set(storeKey, queue);
      }
      queue.items.push({ amount, settings, window, resolve, reject, riding: false, back: 0 });
      this._awaitRide(storeKey, queue);
    });
  }

  // Past the ride time, the give-backs no write carries are written alone.
  _awaitRide(storeKey, queue) {
    if (queue.timer) return;
    const { key } = queue;
    queue.timer = setTimeout(() => {
      queue.timer = null;
      const first = queue.items.find((r) => !r.riding);
      if (!first) return;
      const { settings } = first;
      const write = this._change(key, (state, now, board) => {
        if (!state) {
          board(null, settings);
          return { result: 0 };
        }
        const next = advance(state, now, settings);
        return { result: 0, next: board(next, settings) ? next : null };
      });
      withTimeout(write, this.timeoutMs, 'a fleet give-back').catch((err) => {
        // Those it carries are settled by its write, if it ever lands; the
        // rest fail with it.
        for (const r of queue.items) if (!r.riding) r.reject(err);
        queue.items = queue.items.filter((r) => r.riding);
        this._forgetIfIdle(storeKey, queue);
      });
    }, this._rideMs());
  }

  // Adds to `next` the give-backs of `storeKey` that no other write carries
  // and that are for `settings` (and, for whole windows, for `next`'s
  // window); marks them as carried. With `next` null, marks them only: they
  // are settled as returning nothing.
  _board(storeKey, next, settings) {
    const queue = this._returns.get(storeKey);
    if (!queue) return [];
    const riding = [];
    for (const r of queue.items) {
      if (r.riding || r.settings.maxTokens !== settings.maxTokens || r.settings.refillTimeMs !== settings.refillTimeMs
          || Boolean(r.settings.slidingWindow) !== Boolean(settings.slidingWindow)) continue;
      r.riding = true;
      r.back = 0;
      if (next && (settings.slidingWindow || String(next.s) === String(r.window))) {
        r.back = Math.max(0, Math.min(Math.floor(r.amount), settings.maxTokens - next.t));
        next.t += r.back;
      }
      riding.push(r);
    }
    return riding;
  }

  // `written`: true, they are settled with what they returned; false,
  // nothing was written and they wait for the next write; null, the write
  // failed and may have landed, so they are settled as returning nothing.
  _settleReturns(storeKey, riding, written) {
    if (riding.length === 0) return;
    const queue = this._returns.get(storeKey);
    for (const r of riding) {
      if (written === false) {
        r.riding = false;
        continue;
      }
      r.resolve(written ? r.back : 0);
      if (queue) queue.items.splice(queue.items.indexOf(r), 1);
    }
    if (!queue || this._forgetIfIdle(storeKey, queue)) return;
    if (queue.items.some((r) => !r.riding)) this._awaitRide(storeKey, queue);
  }

  // Drops a queue with nothing left to settle and no ride to wait for.
  _forgetIfIdle(storeKey, queue) {
    if (queue.items.length !== 0 || queue.timer) return false;
    if (this._returns.get(storeKey) === queue) this._returns.delete(storeKey);
    return true;
  }
}

/**
 * A fleet budget held in Redis, through the caller's ioredis (`Redis` or
 * `Cluster`) or node-redis client. The client stays the caller's: nothing
 * here connects or closes it.
 */
function redisFleet(client, options) {
  if (!client || (typeof client !== 'object' && typeof client !== 'function')
      || !(isIoredis(client) || isNodeRedis(client))) {
    throw new TypeError('redisFleet: expected an ioredis client (Redis or Cluster) or a node-redis client');
  }
  // node-redis queues nothing for a client that was never connected: every
  // call would fail, and each be decided by policy.
  if (isNodeRedis(client) && !isIoredis(client) && client.isOpen === false) {
    throw new TypeError('redisFleet: this node-redis client is not connected; await client.connect() first');
  }
  return new RedisFleet(client, readOptions(options, 'redisFleet', REDIS_OPTIONS));
}

function looksLikeKv(x) {
  return typeof x.get === 'function' && typeof x.update === 'function' && typeof x.create === 'function';
}

/**
 * A fleet budget held in a NATS JetStream key-value bucket: pass the bucket
 * handle of @nats-io/kv, or a connection, in which case the bucket `bucket`
 * (default "rate-limits-fleet") is opened, and made when missing.
 */
function natsFleet(kvOrConnection, options) {
  if (!kvOrConnection || typeof kvOrConnection !== 'object') {
    throw new TypeError('natsFleet: expected a key-value bucket of @nats-io/kv or a NATS connection');
  }
  const o = readOptions(options, 'natsFleet', NATS_OPTIONS);
  const bucket = options && options.bucket !== undefined ? options.bucket : 'rate-limits-fleet';
  if (typeof bucket !== 'string' || !/^[-\w]+$/.test(bucket)) {
    throw new TypeError('natsFleet: bucket must be a name of letters, digits, "-" and "_"');
  }
  const ttlMs = options && options.ttlMs !== undefined ? options.ttlMs : 0;
  if (typeof ttlMs !== 'number' || !(ttlMs >= 0) || !Number.isFinite(ttlMs)) {
    throw new TypeError('natsFleet: ttlMs must be a number of milliseconds, 0 for none');
  }
  if (looksLikeKv(kvOrConnection)) return new NatsFleet(kvOrConnection, o, kvOrConnection);
  if (typeof kvOrConnection.request !== 'function' || typeof kvOrConnection.publish !== 'function') {
    throw new TypeError('natsFleet: expected a key-value bucket of @nats-io/kv or a NATS connection');
  }
  return new NatsFleet(kvOrConnection, o, async () => {
    let Kvm;
    try {
      ({ Kvm } = require('@nats-io/kv'));
    } catch (err) {
      throw new FleetStoreError('natsFleet: a connection needs the @nats-io/kv package; install it, or pass a bucket', { cause: err });
    }
    // NATS 2.9 has no expiry per key: a bucket-wide age, at least the
    // longest refillTimeMs, lets idle buckets go (they would be full again).
    return new Kvm(kvOrConnection).create(bucket, ttlMs > 0 ? { history: 1, ttl: ttlMs } : { history: 1 });
  });
}

module.exports = {
  redisFleet,
  natsFleet,
  FleetStoreError,
  kFleet,
  // for tests of the encodings and the arithmetic
  internals: { redisKey, natsKey, advance, takeFrom, LONG_KEY_BYTES, MAX_WATCHED_KEYS, watchedKeys: (store) => (store._followed ? store._followed.size : 0) },
  STORE_WARNING,
};
