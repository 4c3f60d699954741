'use strict';
// ratewarden/express-rate-limit: express-rate-limit 8's rateLimit(options),
// its responses and its request property, counted by the add-on. A user
// switches by changing the module name; `warden` (ours) puts the limits on a
// RateWarden of their own, with a host table or a fleet.
const crypto = require('node:crypto');
const { RateWarden } = require('../binding');
const { parseAddress, formatIPv6, prefixGroups, rawAddress } = require('../http/address');
const { flat } = require('../http/headers');
const { FixedWindow } = require('./window');

const PREFIX = 'ratewarden/express-rate-limit: ';

const KNOWN = new Set([
  'windowMs', 'limit', 'max', 'message', 'statusCode', 'legacyHeaders', 'standardHeaders', 'identifier',
  'retryAfter', 'requestPropertyName', 'skipFailedRequests', 'skipSuccessfulRequests', 'keyGenerator',
  'ipv6Subnet', 'handler', 'skip', 'requestWasSuccessful', 'store', 'validate', 'headers', 'passOnStoreError',
  'logger', 'warden',
]);
const DRAFTS = ['draft-6', 'draft-7', 'draft-8'];

function fail(Kind, message) {
  throw new Kind(PREFIX + message);
}

function isThenable(v) {
  return v !== null && typeof v === 'object' && typeof v.then === 'function';
}

// f(v) now, or once v settles: the path of synchronous options makes no promise.
function then(v, f) {
  return isThenable(v) ? v.then(f) : f(v);
}

/**
 * The key of a client address as express-rate-limit makes it: IPv4 whole;
 * IPv6 as its `ipv6Subnet` network ("2001:db8::/56"), or whole with
 * `false`. The address is parsed first, so that every spelling of one
 * address (IPv4-mapped and IPv4-compatible ones included) is one client.
 * Text that is no address is returned as it is.
 */
function ipKeyGenerator(ip, ipv6Subnet = 56) {
  const a = parseAddress(ip);
  if (a === null) return ip;
  if (a.version === 4) return a.bytes.join('.');
  if (!ipv6Subnet) return formatIPv6(a.groups);
  return `${formatIPv6(prefixGroups(a.groups, ipv6Subnet))}/${ipv6Subnet}`;
}

function checkSubnet(v) {
  if (v === false) return v;
  if (!Number.isInteger(v) || v < 32 || v > 64) {
    fail(RangeError, `option ipv6Subnet must be false or an integer from 32 to 64 (got ${String(v).slice(0, 40)})`);
  }
  return v;
}

// express-rate-limit's name of a policy: "5-in-1min".
function defaultIdentifier(limit, windowMs) {
  const seconds = windowMs / 1e3;
  const minutes = windowMs / 6e4;
  const hours = windowMs / 36e5;
  const days = windowMs / 864e5;
  let duration;
  if (seconds < 60) duration = `${seconds}sec`;
  else if (minutes < 60) duration = `${minutes}min`;
  else if (hours < 24) duration = `${hours}hr${hours > 1 ? 's' : ''}`;
  else duration = `${days}day${days > 1 ? 's' : ''}`;
  return `${limit}-in-${duration}`;
}

// draft-8's partition key: a digest of the client key, never the key: the
// first 12 hex digits of its SHA-256, those 12 characters in base64. The
// digests of recent keys are kept, a bounded number, since most requests
// come from a client seen before.
const sha256Hex = typeof crypto.hash === 'function'
  ? (text) => crypto.hash('sha256', text, 'hex')
  : (text) => crypto.createHash('sha256').update(text).digest('hex');
const BASE64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
// Twelve characters are four whole groups of three: no padding.
function base64Of12(text) {
  let out = '';
  for (let i = 0; i < 12; i += 3) {
    const n = (text.charCodeAt(i) << 16) | (text.charCodeAt(i + 1) << 8) | text.charCodeAt(i + 2);
    out += BASE64[n >> 18] + BASE64[(n >> 12) & 63] + BASE64[(n >> 6) & 63] + BASE64[n & 63];
  }
  return out;
}
const PARTITION_KEYS_HELD = 4096;
const partitionKeys = new Map();
function partitionKey(key) {
  let pk = partitionKeys.get(key);
  if (pk === undefined) {
    pk = base64Of12(sha256Hex(key));
    if (partitionKeys.size >= PARTITION_KEYS_HELD) partitionKeys.clear();
    partitionKeys.set(key, pk);
  }
  return pk;
}

// Express's res.append, with the same result, without its round of
// res.get and res.set for a field that no one has set yet.
function appendField(res, name, value) {
  const prev = res.getHeader(name);
  if (prev === undefined) res.setHeader(name, value);
  else res.setHeader(name, Array.isArray(prev) ? prev.concat(value) : [prev, value]);
}

const POLICY_NAME = /^[A-Za-z0-9_.-]{1,64}$/;
// The names taken on each RateWarden given as `warden`: two faces that
// counted under one name would share their clients' windows.
const namesTaken = new WeakMap();

function policyName(warden, options, limit, windowMs) {
  let base = typeof options.identifier === 'string' ? options.identifier.replace(/[^A-Za-z0-9_.-]/g, '_').slice(0, 48)
    : typeof limit === 'number' ? defaultIdentifier(limit, windowMs).replace(/[^A-Za-z0-9_.-]/g, '_') : 'express';
  if (!POLICY_NAME.test(base)) base = 'express';
  let taken = namesTaken.get(warden);
  if (taken === undefined) namesTaken.set(warden, (taken = new Set()));
  if (taken.has(base)) {
    if (options.warden !== undefined) {
      fail(TypeError, `a limiter named "${base}" already counts on this warden: give each one its own string identifier`);
    }
  }
  taken.add(base);
  return base;
}

function checkOptions(passed) {
  if (passed === undefined || passed === null) return {};
  if (typeof passed !== 'object' || Array.isArray(passed)) fail(TypeError, 'the options must be an object');
  const options = {};
  for (const name of Object.keys(passed)) {
    if (passed[name] === undefined) continue;
    if (!KNOWN.has(name)) fail(TypeError, `unknown option ${name}`);
    options[name] = passed[name];
  }
  if (options.store !== undefined) {
    fail(TypeError, 'option store is not supported: pass a RateWarden as option warden instead (one with a fleet, '
      + 'Redis or NATS for limits shared by several servers, or with a host table for the processes of one machine)');
  }
  const kinds = {
    windowMs: 'number', statusCode: 'number', legacyHeaders: 'boolean', headers: 'boolean',
    requestPropertyName: 'string', skipFailedRequests: 'boolean', skipSuccessfulRequests: 'boolean',
    passOnStoreError: 'boolean', keyGenerator: 'function', handler: 'function', skip: 'function',
    requestWasSuccessful: 'function',
  };
  for (const [name, kind] of Object.entries(kinds)) {
    if (options[name] !== undefined && typeof options[name] !== kind) {
      fail(TypeError, `option ${name} must be a ${kind} (got a ${typeof options[name]})`);
    }
  }
  if (options.windowMs !== undefined && (!Number.isSafeInteger(options.windowMs) || options.windowMs < 1)) {
    fail(RangeError, 'option windowMs must be an integer of at least 1');
  }
  for (const name of ['limit', 'max']) {
    const v = options[name];
    if (v !== undefined && typeof v !== 'function' && (!Number.isSafeInteger(v) || v < 0)) {
      fail(TypeError, `option ${name} must be an integer of at least 0, or a function`);
    }
  }
  if (options.identifier !== undefined && typeof options.identifier !== 'string' && typeof options.identifier !== 'function') {
    fail(TypeError, 'option identifier must be a string or a function');
  }
  if (options.retryAfter !== undefined && typeof options.retryAfter !== 'number' && typeof options.retryAfter !== 'function') {
    fail(TypeError, 'option retryAfter must be a number or a function');
  }
  const sh = options.standardHeaders;
  if (sh !== undefined && typeof sh !== 'boolean' && !DRAFTS.includes(sh)) {
    fail(TypeError, "option standardHeaders must be true ('draft-6'), false, 'draft-6', 'draft-7' or 'draft-8'");
  }
  if (options.ipv6Subnet !== undefined && typeof options.ipv6Subnet !== 'function') checkSubnet(options.ipv6Subnet);
  if (options.validate !== undefined && typeof options.validate !== 'boolean'
      && (typeof options.validate !== 'object' || options.validate === null)) {
    fail(TypeError, 'option validate must be true, false or an object');
  }
  if (options.logger !== undefined && (typeof options.logger !== 'object' || options.logger === null
      || typeof options.logger.error !== 'function' || typeof options.logger.warn !== 'function')) {
    fail(TypeError, 'option logger must have error and warn methods');
  }
  if (options.warden !== undefined && !(options.warden instanceof RateWarden)) {
    fail(TypeError, 'option warden must be a RateWarden');
  }
  return options;
}

/**
 * What the request property holds: { limit, used, remaining, resetTime, key },
 * with `current`, express-rate-limit's older name of `used`, out of sight
 * of Object.keys and JSON as there.
 */
class RateLimitInfo {
  constructor(limit, used, remaining, resetTime, key) {
    this.limit = limit;
    this.used = used;
    this.remaining = remaining;
    this.resetTime = resetTime;
    this.key = key;
  }

  get current() {
    return this.used;
  }
}

// The request property. Once Express has swapped a request's prototype for
// its app's (Object.setPrototypeOf(req, app.request)), V8 shares no shape
// among requests: each new own property copies the request's whole shape,
// some 35 properties, which cost the face as much again as the rest of its
// work. So on the app's request prototype, and on those of the apps it is
// mounted in (whose prototype Express swaps back when it is done), the
// property is an accessor over the requests counted, defined once, and a
// request gets no own property: it reads, and takes writes, as the own
// property would. Elsewhere (no Express app, or a name the request has
// already) it is an own property.
const heldInfo = new Map(); // property name -> WeakMap(request -> value)
const HOLDER = Symbol('ratewarden.requestProperty'); // marks our getters

function infoHolder(name) {
  let held = heldInfo.get(name);
  if (held === undefined) {
    held = new WeakMap();
    heldInfo.set(name, held);
  }
  return held;
}

// Whether requests of prototype `proto` (Express's app.request) read `name`
// through the accessor over `held`, which is defined where it is missing.
function readsThroughAccessor(proto, name, held, app) {
  if (app === null || (typeof app !== 'object' && typeof app !== 'function') || app.request !== proto) return false;
  const missing = [];
  for (let p = proto; p !== null; p = Object.getPrototypeOf(p)) {
    const d = Object.getOwnPropertyDescriptor(p, name);
    const ours = d !== undefined && d.get !== undefined && d.get[HOLDER] === held;
    if (d !== undefined && !ours) return false;
    // Each app's request object has its `app`; Express's own below them has not.
    if (!ours && Object.hasOwn(p, 'app')) missing.push(p);
  }
  const get = function get() { return held.get(this); };
  get[HOLDER] = held;
  const set = function set(value) { held.set(this, value); };
  for (const p of missing) Object.defineProperty(p, name, { get, set, enumerable: true, configurable: true });
  return true;
}

/** The address of a request that fits no client key; a request cannot be counted without one. */
function addressError(ip) {
  const err = new Error(`${PREFIX}the request has no client address that parses (${String(ip).slice(0, 64)}); `
    + 'set Express\'s trust proxy to match your proxies, or give a keyGenerator');
  err.status = 400;
  err.statusCode = 400;
  err.expose = true;
  return err;
}

/**
 * Express middleware that limits each client to `limit` requests a
 * `windowMs`, as express-rate-limit does, with its options.
 */
function rateLimit(passedOptions) {
  const options = checkOptions(passedOptions);
  const warden = options.warden !== undefined ? options.warden : new RateWarden();
  const windowMs = options.windowMs ?? 60_000;
  const limitOption = options.limit ?? options.max ?? 5;
  const fixedLimit = typeof limitOption === 'number' ? limitOption : undefined;
  let standardHeaders = options.standardHeaders ?? false;
  if (standardHeaders === true) standardHeaders = 'draft-6';
  const legacyHeaders = options.legacyHeaders ?? options.headers ?? true;
  const requestPropertyName = options.requestPropertyName ?? 'rateLimit';
  const statusCode = options.statusCode ?? 429;
  const message = options.message ?? 'Too many requests, please try again later.';
  const ipv6Subnet = options.ipv6Subnet ?? 56;
  const skip = options.skip;
  const logger = options.logger ?? console;
  const passOnStoreError = options.passOnStoreError ?? false;
  const retryAfterOption = options.retryAfter;
  const windowSeconds = Math.ceil(windowMs / 1000);
  const skipFailed = options.skipFailedRequests ?? false;
  const skipSuccessful = options.skipSuccessfulRequests ?? false;
  const requestWasSuccessful = options.requestWasSuccessful ?? ((req, res) => res.statusCode < 400);

  const held = infoHolder(requestPropertyName);
  // The request prototype last seen, and whether it reads the property through the accessor.
  let lastProto;
  let throughAccessor = false;
  function publish(req, info) {
    const proto = Object.getPrototypeOf(req);
    if (proto !== lastProto) {
      throughAccessor = proto !== null && readsThroughAccessor(proto, requestPropertyName, held, req.app);
      lastProto = proto;
    }
    // An own property (defined by other code) would hide the accessor.
    if (throughAccessor && !Object.hasOwn(req, requestPropertyName)) held.set(req, info);
    else req[requestPropertyName] = info;
  }

  const name = policyName(warden, options, fixedLimit, windowMs);
  const window = new FixedWindow(warden, name, windowMs, fixedLimit);
  if ((skipFailed || skipSuccessful) && typeof window.refund !== 'function') {
    fail(TypeError, 'options skipFailedRequests and skipSuccessfulRequests are not supported yet');
  }

  // The options as a handler receives them, with the defaults filled in.
  const config = {
    windowMs, limit: limitOption, message, statusCode, legacyHeaders, standardHeaders, requestPropertyName,
    skipFailedRequests: skipFailed, skipSuccessfulRequests: skipSuccessful, ipv6Subnet, passOnStoreError,
    identifier: options.identifier, retryAfter: retryAfterOption, warden,
  };

  function defaultKey(req, res) {
    const ip = req.ip !== undefined ? req.ip : rawAddress(req);
    const a = parseAddress(ip);
    if (a === null) throw addressError(ip);
    if (a.version === 4) return a.bytes.join('.');
    const subnet = typeof ipv6Subnet === 'function' ? ipv6Subnet(req, res) : ipv6Subnet;
    return then(subnet, (bits) => {
      if (typeof ipv6Subnet === 'function') checkSubnet(bits);
      return ipKeyGenerator(ip, bits);
    });
  }
  const keyGenerator = options.keyGenerator ?? defaultKey;

  async function defaultHandler(req, res) {
    res.status(statusCode);
    const body = typeof message === 'function' ? await message(req, res) : message;
    if (!res.writableEnded) res.send(body);
  }
  const handler = options.handler ?? defaultHandler;

  function setHeaders(req, res, info, resetSeconds, key) {
    if (res.headersSent) return undefined;
    if (legacyHeaders) {
      res.setHeader('X-RateLimit-Limit', String(info.limit));
      res.setHeader('X-RateLimit-Remaining', String(info.remaining));
      res.setHeader('Date', new Date().toUTCString());
      res.setHeader('X-RateLimit-Reset', String(Math.ceil(info.resetTime.getTime() / 1000)));
    }
    if (standardHeaders === 'draft-6') {
      res.setHeader('RateLimit-Policy', `${info.limit};w=${windowSeconds}`);
      res.setHeader('RateLimit-Limit', String(info.limit));
      res.setHeader('RateLimit-Remaining', String(info.remaining));
      res.setHeader('RateLimit-Reset', String(resetSeconds));
    } else if (standardHeaders === 'draft-7') {
      res.setHeader('RateLimit-Policy', `${info.limit};w=${windowSeconds}`);
      res.setHeader('RateLimit', flat(`limit=${info.limit}, remaining=${info.remaining}, reset=${resetSeconds}`));
    } else if (standardHeaders === 'draft-8') {
      const id = options.identifier;
      if (typeof id !== 'function') {
        setDraft8(res, id ?? policyNameOf(info.limit), info, resetSeconds, key);
        return undefined;
      }
      const named = id(req, res);
      if (!isThenable(named)) {
        setDraft8(res, named, info, resetSeconds, key);
        return undefined;
      }
      return named.then((policy) => {
        if (!res.headersSent) setDraft8(res, policy, info, resetSeconds, key);
      });
    }
    return undefined;
  }

  // The default draft-8 name of the last limit seen: a limit that is a
  // number gives the same name to every request.
  let namedLimit;
  let limitName;
  function policyNameOf(limit) {
    if (limit !== namedLimit) {
      limitName = defaultIdentifier(limit, windowMs);
      namedLimit = limit;
    }
    return limitName;
  }

  function setDraft8(res, policy, info, resetSeconds, key) {
    // Both end in a digit or a colon: flat() changes no byte.
    appendField(res, 'RateLimit', flat(`"${policy}"; r=${info.remaining}; t=${resetSeconds}`));
    appendField(res, 'RateLimit-Policy', flat(`"${policy}"; q=${info.limit}; w=${windowSeconds}; pk=:${partitionKey(key)}:`));
  }

  function refuse(req, res, next, info, resetSeconds) {
    if (legacyHeaders || standardHeaders) {
      const after = typeof retryAfterOption === 'function' ? retryAfterOption(req, res) : retryAfterOption;
      return then(after, (seconds) => {
        if (!res.headersSent) res.setHeader('Retry-After', String(seconds ?? resetSeconds));
        return handler(req, res, next, config);
      });
    }
    return handler(req, res, next, config);
  }

  // The request's client and its limit settled: count it and answer.
  function count(req, res, next, key, limit) {
    if (!Number.isSafeInteger(limit) || limit < 0) {
      throw new TypeError(`${PREFIX}the limit function must return an integer of at least 0`);
    }
    let d;
    try {
      d = window.take(key, limit, windowMs);
    } catch (err) {
      if (!passOnStoreError) throw err;
      logger.error(err, 'ratewarden/express-rate-limit: the limiter failed; the request goes on without a limit.');
      next();
      return undefined;
    }
    const resetSeconds = Math.ceil(d.resetMs / 1000);
    const info = new RateLimitInfo(d.limit, d.allowed ? d.limit - d.remaining : d.limit + 1, d.remaining,
      new Date(Date.now() + d.resetMs), key);
    publish(req, info);
    if (d.allowed && (skipFailed || skipSuccessful)) watchOutcome(req, res, key, limit, info.resetTime.getTime());
    const allowed = d.allowed;
    const fields = setHeaders(req, res, info, resetSeconds, key);
    if (isThenable(fields)) return fields.then(() => (allowed ? next() : refuse(req, res, next, info, resetSeconds)));
    return allowed ? next() : refuse(req, res, next, info, resetSeconds);
  }

  // Once the response is done, gives back the request of one that should
  // not count, once, unless its window has ended meanwhile. A refused
  // request took nothing, so only admitted ones are watched.
  function watchOutcome(req, res, key, limit, resetAt) {
    let given = false;
    const giveBack = () => {
      if (given) return;
      given = true;
      if (Date.now() >= resetAt) return;
      try {
        window.refund(key, limit, windowMs);
      } catch (err) {
        logger.error(err, 'ratewarden/express-rate-limit: the request could not be given back.');
      }
    };
    res.once('finish', () => {
      let outcome;
      try {
        outcome = requestWasSuccessful(req, res);
      } catch (err) {
        logger.error(err, 'ratewarden/express-rate-limit: requestWasSuccessful failed.');
        return;
      }
      const decide = (ok) => { if (ok ? skipSuccessful : skipFailed) giveBack(); };
      if (isThenable(outcome)) {
        outcome.then(decide, (err) => logger.error(err, 'ratewarden/express-rate-limit: requestWasSuccessful failed.'));
      } else {
        decide(outcome);
      }
    });
    if (skipFailed) {
      res.once('close', () => { if (!res.writableEnded) giveBack(); });
      res.once('error', giveBack);
    }
  }

  function keyed(req, res, next, key) {
    if (typeof key !== 'string') key = String(key);
    if (fixedLimit !== undefined) return count(req, res, next, key, fixedLimit);
    const limit = limitOption(req, res);
    if (isThenable(limit)) return limit.then((l) => count(req, res, next, key, l));
    return count(req, res, next, key, limit);
  }

  // Each step goes on at once when its option gave a value, and makes no closure.
  function admitted(req, res, next) {
    const key = keyGenerator(req, res);
    if (isThenable(key)) return key.then((k) => keyed(req, res, next, k));
    return keyed(req, res, next, key);
  }

  function rateLimitMiddleware(req, res, next) {
    let outcome;
    try {
      if (skip === undefined) {
        outcome = admitted(req, res, next);
      } else {
        const skipped = skip(req, res);
        if (isThenable(skipped)) outcome = skipped.then((s) => (s ? next() : admitted(req, res, next)));
        else outcome = skipped ? next() : admitted(req, res, next);
      }
    } catch (err) {
      next(err);
      return;
    }
    if (isThenable(outcome)) outcome.then(undefined, next);
  }

  rateLimitMiddleware.resetKey = (key) => window.forget(String(key));
  rateLimitMiddleware.getKey = async (key) => {
    const w = window.peek(String(key));
    return w === undefined ? undefined : { totalHits: w.used, resetTime: new Date(Date.now() + w.resetMs) };
  };
  return rateLimitMiddleware;
}

// As express-rate-limit's: the module is rateLimit itself, with its names
// on it, so that every way of importing it gives the function.
module.exports = Object.assign(rateLimit, { rateLimit, ipKeyGenerator, default: rateLimit });
