'use strict';
// Rate limiting of HTTP requests with a RateWarden, written once for
// node:http and adapted to Express/Connect middleware and Fastify hooks.
//
// Every client gets its own limiter, created on first sight. A limiter that
// has been idle for a whole refill window (and past any block) is exactly
// what a fresh one would be, so it is removed: the table holds only the
// clients that are active, however many come and go.

const net = require('node:net');

// The add-on's times are whole milliseconds of CLOCK_MONOTONIC, which is the
// clock process.hrtime reads; Date.now() and performance.now() are not it.
function monotonicNow() {
  return Number(process.hrtime.bigint() / 1000000n);
}

const MAPPED_V4 = /^::ffff:/i;

// The address of the peer, or of the client a trusted proxy names when the
// framework has been told to trust it (Express `trust proxy`, Fastify
// `trustProxy`); an IPv4 client of a dual-stack socket is given as IPv4.
function clientAddress(req) {
  let ip = typeof req.ip === 'string' && req.ip !== '' ? req.ip : req.socket && req.socket.remoteAddress;
  if (typeof ip !== 'string') return '';
  if (MAPPED_V4.test(ip) && net.isIPv4(ip.slice(7))) ip = ip.slice(7);
  return ip;
}

// Eight 16-bit groups of an IPv6 address, or null when it is not one.
function ipv6Groups(address) {
  const zone = address.indexOf('%');
  const text = zone < 0 ? address : address.slice(0, zone);
  if (!net.isIPv6(text)) return null;
  let tail = [];
  let body = text;
  const lastColon = body.lastIndexOf(':');
  const last = body.slice(lastColon + 1);
  if (last.includes('.')) {
    const b = last.split('.').map(Number);
    tail = [(b[0] << 8) | b[1], (b[2] << 8) | b[3]];
    body = body.slice(0, lastColon + 1) + '0';
  }
  const halves = body.split('::');
  const parse = (s) => (s === '' ? [] : s.split(':').map((g) => parseInt(g, 16)));
  const head = parse(halves[0]);
  let groups;
  if (halves.length === 2) {
    const rest = parse(halves[1]);
    const restLen = rest.length + tail.length - (tail.length ? 1 : 0);
    groups = head.concat(new Array(8 - head.length - restLen).fill(0), rest);
  } else {
    groups = head;
  }
  if (tail.length) groups.splice(groups.length - 1, 1, ...tail);
  return groups.length === 8 ? groups : null;
}

// One key per IPv4 address, one per /56 of IPv6: a single subscriber is
// usually handed a whole /56 (or more), so counting its addresses one by one
// would let it multiply its budget at will.
function addressKey(address) {
  if (MAPPED_V4.test(address) && net.isIPv4(address.slice(7))) return address.slice(7);
  const g = ipv6Groups(address);
  if (!g) return address;
  const hex = (n) => n.toString(16);
  return `${hex(g[0])}:${hex(g[1])}:${hex(g[2])}:${hex(g[3] & 0xff00)}::/56`;
}

function defaultKey(req) {
  return addressKey(clientAddress(req));
}

function integer(name, value, min) {
  if (!Number.isSafeInteger(value) || value < min) {
    throw new RangeError(`ratewarden/http: ${name} must be an integer of at least ${min}`);
  }
  return value;
}

function optionalFunction(name, value) {
  if (value !== undefined && typeof value !== 'function') {
    throw new TypeError(`ratewarden/http: ${name} must be a function`);
  }
  return value;
}

// A structured-field string: printable ASCII, with " and \ escaped.
function sfString(name) {
  if (typeof name !== 'string' || name === '' || !/^[\x20-\x7e]*$/.test(name)) {
    throw new TypeError('ratewarden/http: name must be a non-empty string of printable ASCII');
  }
  return `"${name.replace(/[\\"]/g, '\\$&')}"`;
}

function toPoints(points) {
  const n = Math.trunc(Number(points));
  return Number.isFinite(n) ? n : 0;
}

class RateLimitGate {
  constructor(warden, options) {
    if (!warden || typeof warden.tryRequest !== 'function' || typeof warden.createLimiter !== 'function') {
      throw new TypeError('ratewarden/http: the first argument must be a RateWarden');
    }
    const o = options || {};
    this.warden = warden;
    this.name = o.name === undefined ? 'default' : o.name;
    this.quotedName = sfString(this.name);
    this.maxTokens = integer('maxTokens', o.maxTokens, 0);
    this.refillTimeMs = integer('refillTimeMs', o.refillTimeMs, 1);
    this.slidingWindow = o.slidingWindow === true;
    this.blockDurationMs = integer('blockDurationMs', o.blockDurationMs === undefined ? 0 : o.blockDurationMs, 0);
    this.maxPenalty = integer('maxPenalty', o.maxPenalty === undefined ? 0 : o.maxPenalty, Number.MIN_SAFE_INTEGER);
    if (o.distributedKey !== undefined && typeof o.distributedKey !== 'string' && typeof o.distributedKey !== 'function') {
      throw new TypeError('ratewarden/http: distributedKey must be a string (a prefix) or a function');
    }
    this.distributedKey = o.distributedKey;
    this.keyOf = optionalFunction('key', o.key) || defaultKey;
    this.identifierOf = optionalFunction('identifier', o.identifier) || clientAddress;
    this.handler = optionalFunction('handler', o.handler);
    this.standardHeaders = o.standardHeaders !== false;
    this.legacyHeaders = o.legacyHeaders === true;
    this.prefix = `${this.name}:`;
    this.policyHeader = `${this.quotedName};q=${this.maxTokens};w=${Math.max(1, Math.ceil(this.refillTimeMs / 1000))}`;
    // Idle this long, a limiter would be full and unblocked at its next refill.
    this.idleMs = Math.max(this.refillTimeMs, this.blockDurationMs);
    // Clients in order of their last request (a Map keeps insertion order and
    // every request moves its client to the end), so the sweep only ever
    // looks at the front. Clients holding penalty points wait in `held`
    // instead: removing their limiter would forgive the points.
    this.clients = new Map();
    this.held = new Map();
  }

  /** Number of limiters the gate keeps in the RateWarden. */
  get size() {
    return this.clients.size + this.held.size;
  }

  /** The RateWarden key of a request (or of a client key given as a string). */
  limiterKey(reqOrKey) {
    return this.prefix + (typeof reqOrKey === 'string' ? reqOrKey : this.clientKey(reqOrKey));
  }

  clientKey(req) {
    const key = this.keyOf(req);
    if (typeof key !== 'string') throw new TypeError('ratewarden/http: the key function must return a string');
    return key;
  }

  sharedKey(clientKey, req) {
    const d = this.distributedKey;
    if (d === undefined) return '';
    if (typeof d === 'string') return d + clientKey;
    const k = d(clientKey, req);
    if (typeof k !== 'string') throw new TypeError('ratewarden/http: the distributedKey function must return a string');
    return k;
  }

  state(key) {
    let s = this.clients.get(key);
    if (s !== undefined) {
      this.clients.delete(key);
    } else {
      s = this.held.get(key);
      if (s !== undefined) this.held.delete(key);
    }
    return s;
  }

  /**
   * Decides one request without touching the response: takes a token, and
   * reports what the response headers should say.
   */
  decide(req) {
    const clientKey = this.clientKey(req);
    const key = this.prefix + clientKey;
    const identifier = this.identifierOf(req);
    if (typeof identifier !== 'string') throw new TypeError('ratewarden/http: the identifier function must return a string');
    const w = this.warden;
    let s = this.state(key);
    if (s === undefined || w.getTokens(key) === -1) {
      w.createLimiter(key, this.maxTokens, this.refillTimeMs, this.slidingWindow, this.blockDurationMs,
        this.maxPenalty, this.sharedKey(clientKey, req));
      s = { seen: 0, blockedUntil: 0, points: 0 };
    }
    const before = monotonicNow();
    const allowed = w.tryRequest(key, identifier);
    const info = w.getRateLimitInfo(key);
    const now = monotonicNow();
    s.seen = now;
    (s.points !== 0 ? this.held : this.clients).set(key, s);

    const toReset = Math.max(0, info.reset - now);
    let resetSeconds = Math.ceil(toReset / 1000);
    let retryAfter;
    let reason;
    if (info.blocked) {
      // The add-on reports whole seconds, fraction dropped. A refusal that
      // started the block tells us its end to the millisecond (or one
      // later), which is kept while it agrees with the add-on.
      if (!allowed && s.blockedUntil <= before) s.blockedUntil = now + this.blockDurationMs;
      const floorMs = (info.retryAfter || 0) * 1000;
      const left = Math.min(Math.max(s.blockedUntil - now, floorMs), floorMs + 999);
      retryAfter = Math.max(1, Math.ceil(left / 1000));
      resetSeconds = Math.max(resetSeconds, retryAfter);
      reason = 'blocked';
    } else if (!allowed) {
      let wait = toReset;
      if (this.slidingWindow && info.limit > 0) {
        // Tokens come back one at a time; the next is due one token's worth
        // of time after the last refill (reset is a window past it).
        const lastRefill = info.reset - this.refillTimeMs;
        wait = Math.max(0, lastRefill + Math.ceil(this.refillTimeMs / info.limit) - now);
      }
      retryAfter = Math.max(1, Math.ceil(wait / 1000));
      reason = identifier !== '' && w.isBlacklisted(identifier) ? 'blacklisted' : 'limited';
    }
    this.sweep(now, 4);
    return {
      allowed,
      key,
      clientKey,
      identifier,
      limit: info.limit,
      remaining: info.remaining,
      resetSeconds,
      blocked: info.blocked,
      retryAfter,
      reason,
    };
  }

  /** Header names and values for a decision, in the order they are sent. */
  headers(d) {
    const h = [];
    if (this.standardHeaders) {
      h.push(['RateLimit-Policy', this.policyHeader]);
      h.push(['RateLimit', `${this.quotedName};r=${d.remaining};t=${d.resetSeconds}`]);
    }
    if (this.legacyHeaders) {
      h.push(['X-RateLimit-Limit', String(d.limit)]);
      h.push(['X-RateLimit-Remaining', String(d.remaining)]);
      h.push(['X-RateLimit-Reset', String(Math.ceil(Date.now() / 1000) + d.resetSeconds)]);
    }
    if (d.retryAfter !== undefined) h.push(['Retry-After', String(d.retryAfter)]);
    return h;
  }

  /**
   * Removes the limiters idle long enough to be full again, unblocked and
   * without penalty points; `max` bounds the work of one call.
   * Returns the number removed.
   */
  sweep(now = monotonicNow(), max = Infinity) {
    let removed = 0;
    for (const [key, s] of this.clients) {
      if (removed >= max || now - s.seen < this.idleMs) break;
      this.clients.delete(key);
      this.warden.removeLimiter(key);
      removed++;
    }
    return removed;
  }

  /** Adds penalty points to the limiter of a request or client key (see RateWarden.addPenalty). */
  addPenalty(reqOrKey, points) {
    return this.changePoints(reqOrKey, (p) => p + toPoints(points), (key) => this.warden.addPenalty(key, points));
  }

  /** Takes penalty points away (see RateWarden.removePenalty). */
  removePenalty(reqOrKey, points) {
    return this.changePoints(reqOrKey, (p) => (p > 0 ? Math.max(0, p - toPoints(points)) : p),
      (key) => this.warden.removePenalty(key, points));
  }

  // Mirrors the add-on's arithmetic of points, so that the sweep knows which
  // limiters it must keep.
  changePoints(reqOrKey, next, apply) {
    const key = this.limiterKey(reqOrKey);
    apply(key);
    if (this.maxPenalty <= 0) return true;
    const s = this.state(key);
    if (s === undefined) return true;
    s.points = next(s.points);
    // A client whose points are gone goes back among the others with its
    // own last-request time. Behind younger clients it is swept late, never
    // early, which keeps the sweep a look at the front only.
    (s.points !== 0 ? this.held : this.clients).set(key, s);
    return true;
  }

  refuse(req, res, d, next) {
    if (this.handler) return this.handler(req, res, d, next);
    res.statusCode = 429;
    res.setHeader('Content-Type', 'application/json; charset=utf-8');
    res.end(JSON.stringify({ error: 'Too many requests', retryAfter: d.retryAfter }));
    return undefined;
  }

  /**
   * node:http: decides, sets the headers, and answers 429 when refused.
   * Returns true when the request may go on.
   */
  admit(req, res) {
    const d = this.decide(req);
    for (const [name, value] of this.headers(d)) res.setHeader(name, value);
    if (d.allowed) return true;
    this.refuse(req, res, d);
    return false;
  }
}

/**
 * Makes a gate for `warden` with one policy. The result is Express/Connect
 * middleware; `.admit(req, res)` serves plain node:http and `.onRequest` is
 * a Fastify onRequest hook.
 */
function rateLimit(warden, options) {
  const gate = new RateLimitGate(warden, options);

  function middleware(req, res, next) {
    let d;
    try {
      d = gate.decide(req);
    } catch (err) {
      next(err);
      return;
    }
    for (const [name, value] of gate.headers(d)) res.setHeader(name, value);
    if (d.allowed) next();
    else gate.refuse(req, res, d, next);
  }

  function onRequest(request, reply, done) {
    let d;
    try {
      d = gate.decide(request);
    } catch (err) {
      done(err);
      return;
    }
    for (const [name, value] of gate.headers(d)) reply.header(name, value);
    if (d.allowed) {
      done();
    } else if (gate.handler) {
      gate.handler(request, reply, d);
    } else {
      reply.code(429).type('application/json; charset=utf-8')
        .send(JSON.stringify({ error: 'Too many requests', retryAfter: d.retryAfter }));
    }
  }

  middleware.onRequest = onRequest;
  middleware.admit = gate.admit.bind(gate);
  middleware.decide = gate.decide.bind(gate);
  middleware.headers = gate.headers.bind(gate);
  middleware.sweep = gate.sweep.bind(gate);
  middleware.addPenalty = gate.addPenalty.bind(gate);
  middleware.removePenalty = gate.removePenalty.bind(gate);
  middleware.limiterKey = gate.limiterKey.bind(gate);
  Object.defineProperty(middleware, 'size', { get: () => gate.size, enumerable: true });
  return middleware;
}

module.exports = { rateLimit, clientAddress, addressKey, monotonicNow };
