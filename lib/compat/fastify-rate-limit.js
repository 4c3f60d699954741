'use strict';
// ratewarden/fastify-rate-limit: @fastify/rate-limit 11's plugin, its
// options, decorators and answers, counted by the add-on. `warden` (ours)
// puts the limits on a RateWarden of the user's, with a host table or a fleet.
const { RateWarden } = require('../binding');
const { parseAddress, formatIPv6, prefixGroups } = require('../http/address');
const { setField } = require('../http/fastify-fields');
const { FixedWindow } = require('./window');

const PREFIX = 'ratewarden/fastify-rate-limit: ';
const DEFAULT_MAX = 1000;
const DEFAULT_WINDOW = 60000;
const DEFAULT_SUBNET = 64;
const DEFAULT_CACHE = 5000;
const HOOKS = ['onRequest', 'preParsing', 'preValidation', 'preHandler'];

const DEFAULT_LABELS = {
  rateLimit: 'x-ratelimit-limit', rateRemaining: 'x-ratelimit-remaining', rateReset: 'x-ratelimit-reset', retryAfter: 'retry-after',
};
const DRAFT_LABELS = {
  rateLimit: 'ratelimit-limit', rateRemaining: 'ratelimit-remaining', rateReset: 'ratelimit-reset', retryAfter: 'retry-after',
};

function fail(Kind, message) {
  throw new Kind(PREFIX + message);
}

function isThenable(v) {
  return v !== null && typeof v === 'object' && typeof v.then === 'function';
}

// Durations as @fastify/rate-limit reads and writes them ('1 minute', '2h').
const DURATION = /^(-?(?:\d+)?\.?\d+) *(m(?:illiseconds?|s(?:ecs?)?))?(s(?:ec(?:onds?|s)?)?)?(m(?:in(?:utes?|s)?)?)?(h(?:ours?|rs?)?)?(d(?:ays?)?)?(w(?:eeks?|ks?)?)?(y(?:ears?|rs?)?)?$/;
const SECOND = 1e3;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const YEAR = DAY * 365.25;

function parseDuration(text) {
  const m = text.toLowerCase().match(DURATION);
  const n = m === null ? NaN : parseFloat(m[1]);
  if (!n) return undefined;
  const unit = [null, null, SECOND, MINUTE, HOUR, DAY, DAY * 7, YEAR].find((u, i) => i >= 2 && m[i + 1] != null);
  return unit ? n * unit : n;
}

function formatDuration(ms) {
  const long = (v, word) => {
    const n = (v | 0) === v ? v : ~~(v + 0.5);
    return `${n} ${word}${n !== 1 ? 's' : ''}`;
  };
  if (ms < SECOND) return `${ms} ms`;
  if (ms < MINUTE) return long(ms / SECOND, 'second');
  if (ms < HOUR) return long(ms / MINUTE, 'minute');
  if (ms < DAY) return long(ms / HOUR, 'hour');
  if (ms < YEAR) return long(ms / DAY, 'day');
  return long(ms / YEAR, 'year');
}

/**
 * The client key of an address as @fastify/rate-limit makes it: IPv4 as it
 * is, IPv6 as the first address of its `ipv6Subnet` network. The address
 * is parsed first, so that every spelling of one address is one client
 * (IPv4-mapped and IPv4-compatible ones as their IPv4 address); null when
 * the text is no address.
 */
function normalizeIP(ip, ipv6Subnet = DEFAULT_SUBNET) {
  const a = parseAddress(ip);
  if (a === null) return null;
  if (a.version === 4) return a.bytes.join('.');
  return formatIPv6(ipv6Subnet < 128 ? prefixGroups(a.groups, ipv6Subnet) : a.groups);
}

function subnetOf(v) {
  return Number.isFinite(v) && v >= 0 && v <= 128 ? Math.trunc(v) : DEFAULT_SUBNET;
}

function addressError(ip) {
  const err = new Error(`${PREFIX}the request has no client address that parses (${String(ip).slice(0, 64)}); `
    + 'set trustProxy to match your proxies, or give a keyGenerator');
  err.statusCode = 400;
  return err;
}

function defaultKeyGenerator(req, ipv6Subnet) {
  const key = normalizeIP(req.ip, ipv6Subnet);
  if (key === null) throw addressError(req.ip);
  return key;
}

function defaultErrorResponse(req, context) {
  const err = new Error(`Rate limit exceeded, retry in ${context.after}`);
  err.statusCode = context.statusCode;
  return err;
}

function noop() {}

const WINDOW_TEXT = 'milliseconds, a duration such as \'1 minute\', or a function';

// A number, a function, or the default, as the plugin reads `max` and `timeWindow`.
function countOption(name, v, fallback, durations) {
  if (v === undefined || v === null) return fallback;
  if (typeof v === 'function') return v;
  if (Number.isFinite(v) && v >= 0) return Math.trunc(v);
  if (durations && typeof v === 'string') {
    const ms = parseDuration(v);
    if (ms === undefined || !(ms >= 1)) fail(TypeError, `option ${name} must be ${WINDOW_TEXT} (got ${JSON.stringify(v.slice(0, 40))})`);
    return Math.trunc(ms);
  }
  return fail(TypeError, `option ${name} must be ${durations ? WINDOW_TEXT : 'a number of at least 0, or a function'}`);
}

function checkStoreOptions(settings) {
  if (settings.redis !== undefined || settings.store !== undefined) {
    fail(TypeError, `option ${settings.redis !== undefined ? 'redis' : 'store'} is not supported: pass a RateWarden as `
      + 'option warden instead, one with a fleet (Redis or NATS, for limits shared by several servers) or a host table '
      + '(for the processes of one machine)');
  }
}

/** Settings merged and read into what a limiter runs on. */
function paramsOf(settings) {
  const enableDraftSpec = settings.enableDraftSpec === true;
  const labels = enableDraftSpec ? DRAFT_LABELS : DEFAULT_LABELS;
  const hook = settings.hook || 'onRequest';
  if (!HOOKS.includes(hook)) fail(TypeError, `option hook must be one of ${HOOKS.join(', ')}`);
  const allowList = settings.allowList || null;
  if (allowList !== null && !Array.isArray(allowList) && typeof allowList !== 'function') {
    fail(TypeError, 'option allowList must be an array or a function');
  }
  for (const name of ['keyGenerator', 'errorResponseBuilder', 'onExceeding', 'onExceeded', 'onBanReach']) {
    if (settings[name] !== undefined && typeof settings[name] !== 'function') fail(TypeError, `option ${name} must be a function`);
  }
  if (settings.groupId !== undefined && typeof settings.groupId !== 'string') throw new Error('groupId must be a string');
  if (settings.warden !== undefined && !(settings.warden instanceof RateWarden)) fail(TypeError, 'option warden must be a RateWarden');
  const cache = settings.cache ?? DEFAULT_CACHE;
  if (!Number.isSafeInteger(cache) || cache < 1) fail(TypeError, 'option cache must be an integer of at least 1');
  const p = {
    global: typeof settings.global === 'boolean' ? settings.global : true,
    enableDraftSpec,
    labels,
    addHeaders: {
      [labels.rateLimit]: true, [labels.rateRemaining]: true, [labels.rateReset]: true, [labels.retryAfter]: true, ...settings.addHeaders,
    },
    addHeadersOnExceeding: {
      [labels.rateLimit]: true, [labels.rateRemaining]: true, [labels.rateReset]: true, ...settings.addHeadersOnExceeding,
    },
    max: countOption('max', settings.max, DEFAULT_MAX, false),
    timeWindow: countOption('timeWindow', settings.timeWindow, DEFAULT_WINDOW, true),
    hook,
    allowList,
    ban: Number.isFinite(settings.ban) && settings.ban >= 0 ? Math.trunc(settings.ban) : -1,
    onBanReach: settings.onBanReach || noop,
    onExceeding: settings.onExceeding || noop,
    onExceeded: settings.onExceeded || noop,
    continueExceeding: settings.continueExceeding === true,
    exponentialBackoff: settings.exponentialBackoff === true,
    ipv6Subnet: subnetOf(settings.ipv6Subnet),
    keyGenerator: settings.keyGenerator || defaultKeyGenerator,
    errorResponseBuilder: settings.errorResponseBuilder || defaultErrorResponse,
    skipOnError: settings.skipOnError === true,
    cache,
    groupId: settings.groupId,
  };
  if (p.timeWindow === 0) fail(RangeError, 'option timeWindow must be at least 1 millisecond');
  return p;
}

/**
 * The refusal rule of a limiter's policies: the peer counts refused requests
 * for `ban`, starts the window again at each with `continueExceeding`, and
 * doubles the wait at each with `exponentialBackoff` (the first of the two
 * wins, as in the peer's store).
 */
function refusalRuleOf(p) {
  if (p.continueExceeding) return 'renew';
  if (p.exponentialBackoff) return 'backoff';
  return p.ban !== -1 ? 'count' : undefined;
}

/** One limiter: the params of the plugin, a route or a decorator, over its own windows. */
class Limiter {
  constructor(warden, name, params, decorator = false) {
    this.params = params;
    this.decorator = decorator;
    this.countsRefusals = refusalRuleOf(params) !== undefined;
    this.window = new FixedWindow(warden, name,
      typeof params.timeWindow === 'number' ? params.timeWindow : undefined,
      typeof params.max === 'number' ? params.max : undefined,
      params.cache, refusalRuleOf(params));
  }

  /**
   * The outcome of a request, as the plugin's createRateLimit gives it:
   * { isAllowed: true, key } for the allow-list, else the counts. A
   * promise only where an option function returned one.
   */
  apply(req, callOptions) {
    const p = this.params;
    const key = p.keyGenerator === defaultKeyGenerator ? defaultKeyGenerator(req, p.ipv6Subnet) : p.keyGenerator(req);
    if (isThenable(key)) return key.then((k) => this.keyed(req, k, callOptions));
    return this.keyed(req, key, callOptions);
  }

  // Each step goes on at once when its option gave a value, and makes no closure.
  keyed(req, key, callOptions) {
    const p = this.params;
    // The group of the route: known when the limiter is the route's own,
    // read from the request for a decorator's.
    const groupId = this.decorator ? req.routeOptions?.config?.rateLimit?.groupId : p.groupId;
    if (groupId) key += groupId;
    if (p.allowList === null) return this.limits(req, key, callOptions);
    if (typeof p.allowList !== 'function') {
      return p.allowList.indexOf(key) !== -1 ? { isAllowed: true, key } : this.limits(req, key, callOptions);
    }
    const listed = p.allowList(req, key);
    if (isThenable(listed)) return listed.then((l) => (l ? { isAllowed: true, key } : this.limits(req, key, callOptions)));
    return listed ? { isAllowed: true, key } : this.limits(req, key, callOptions);
  }

  limits(req, key, callOptions) {
    const p = this.params;
    if (typeof p.max === 'number' && typeof p.timeWindow === 'number') return this.count(key, p.max, p.timeWindow, callOptions);
    const max = typeof p.max === 'number' ? p.max : p.max(req, key);
    if (isThenable(max)) return max.then((m) => this.limitsOf(req, key, m, callOptions));
    return this.limitsOf(req, key, max, callOptions);
  }

  limitsOf(req, key, max, callOptions) {
    const p = this.params;
    const timeWindow = typeof p.timeWindow === 'number' ? p.timeWindow : p.timeWindow(req, key);
    if (isThenable(timeWindow)) return timeWindow.then((w) => this.count(key, max, w, callOptions));
    return this.count(key, max, timeWindow, callOptions);
  }

  count(key, max, timeWindow, callOptions) {
    if (!Number.isSafeInteger(max) || max < 0) throw new TypeError(`${PREFIX}the max function must return an integer of at least 0`);
    if (!Number.isSafeInteger(timeWindow) || timeWindow < 1) {
      throw new TypeError(`${PREFIX}the timeWindow function must return an integer of at least 1`);
    }
    const p = this.params;
    let current;
    let ttl;
    const refund = callOptions?.refund === true;
    const read = !refund && callOptions?.increment === false;
    if (refund && typeof this.window.refund !== 'function') fail(TypeError, '{ refund: true } is not supported yet');
    try {
      // A key function may give a number, as the plugin allows.
      if (refund) [current, ttl] = this.refund(String(key), max, timeWindow);
      else if (read) [current, ttl] = this.peek(String(key));
      else [current, ttl] = this.take(String(key), max, timeWindow);
    } catch (err) {
      if (!p.skipOnError) throw err;
      current = 0;
      ttl = 0;
    }
    return {
      isAllowed: false,
      key,
      max,
      timeWindow,
      remaining: Math.max(0, max - current),
      ttl,
      ttlInSeconds: Math.ceil(ttl / 1000),
      isExceeded: read ? current >= max : current > max,
      isBanned: p.ban !== -1 && current - max > p.ban,
    };
  }

  // [current, ttl] after one more request of `key`, as the plugin's store
  // counts: its requests in the window, the refused ones included.
  take(key, max, timeWindow) {
    const d = this.window.take(key, max, timeWindow);
    if (d.allowed) return [d.limit - d.remaining, d.resetMs];
    // The peer stops a doubled wait at the largest safe integer.
    return [d.limit + (this.countsRefusals ? d.refusals : 1), Math.min(d.resetMs, Number.MAX_SAFE_INTEGER)];
  }

  // [current, ttl] of `key` without counting a request.
  peek(key) {
    const w = this.window.peek(key);
    return w === undefined ? [0, 0] : [w.used + (this.countsRefusals ? w.refusals : 0), w.resetMs];
  }

  // [current, ttl] once one request of `key` is given back (no more than it took).
  refund(key, max, timeWindow) {
    this.window.refund(key, max, timeWindow);
    return this.peek(key);
  }
}

/** The hook function of a limiter: the outcome written to the reply, refusals thrown. */
function requestHandler(limiter, ran, hook = limiter.params.hook) {
  const p = limiter.params;
  const labels = p.labels;
  const onExceeding = p.addHeadersOnExceeding;
  const onExceeded = p.addHeaders;
  function answer(req, reply, r) {
    if (r.isAllowed) return undefined;
    if (!r.isExceeded) {
      if (onExceeding[labels.rateLimit]) setField(reply, labels.rateLimit, r.max);
      if (onExceeding[labels.rateRemaining]) setField(reply, labels.rateRemaining, r.remaining);
      if (onExceeding[labels.rateReset]) setField(reply, labels.rateReset, r.ttlInSeconds);
      p.onExceeding(req, r.key);
      return undefined;
    }
    p.onExceeded(req, r.key);
    if (onExceeded[labels.rateLimit]) setField(reply, labels.rateLimit, r.max);
    if (onExceeded[labels.rateRemaining]) setField(reply, labels.rateRemaining, 0);
    if (onExceeded[labels.rateReset]) setField(reply, labels.rateReset, r.ttlInSeconds);
    if (onExceeded[labels.retryAfter]) setField(reply, labels.retryAfter, r.ttlInSeconds);
    const context = { statusCode: 429, ban: false, max: r.max, ttl: r.ttl, after: formatDuration(r.ttlInSeconds * 1000) };
    if (r.isBanned) {
      context.statusCode = 403;
      context.ban = true;
      p.onBanReach(req, r.key);
    }
    return p.errorResponseBuilder(req, context);
  }
  // Sync where every option is: no promise, and no closure, per request.
  // `payload` is preParsing's, handed on; onRequest and the others have none.
  function end(done, err, parsing, payload) {
    if (parsing) done(err, payload);
    else if (err === undefined) done();
    else done(err);
  }
  function run(req, reply, done, parsing, payload) {
    if (req[ran]) {
      end(done, undefined, parsing, payload);
      return;
    }
    req[ran] = true;
    let refusal;
    try {
      const r = limiter.apply(req);
      if (isThenable(r)) {
        r.then((x) => end(done, answer(req, reply, x), parsing, payload), (err) => end(done, err, parsing, payload));
        return;
      }
      refusal = answer(req, reply, r);
    } catch (err) {
      end(done, err, parsing, payload);
      return;
    }
    end(done, refusal, parsing, payload);
  }
  if (hook === 'preParsing') return (req, reply, payload, done) => run(req, reply, done, true, payload);
  return (req, reply, done) => run(req, reply, done, false, undefined);
}

// A handler for a decorator: async, as the plugin's, so that it fits any hook.
function asyncHandler(limiter, ran) {
  const hook = requestHandler(limiter, ran, 'onRequest');
  return (req, reply) => new Promise((resolve, reject) => hook(req, reply, (err) => (err === undefined ? resolve() : reject(err))));
}

const namesTaken = new WeakMap();

// Policy names, one per limiter, in the order a program makes them: the
// same code gives the same names in every process of a fleet.
function namer(base) {
  let n = 0;
  return (what) => (what === 'global' ? base : `${base}.${what}${++n}`);
}

async function fastifyRateLimit(fastify, settings = {}) {
  checkStoreOptions(settings);
  if (settings.warden !== undefined && !(settings.warden instanceof RateWarden)) fail(TypeError, 'option warden must be a RateWarden');
  const warden = settings.warden !== undefined ? settings.warden : new RateWarden();
  const base = typeof settings.nameSpace === 'string' && /^[A-Za-z0-9_.-]{1,40}$/.test(settings.nameSpace.replace(/[^A-Za-z0-9_.-]/g, '_'))
    ? settings.nameSpace.replace(/[^A-Za-z0-9_.-]/g, '_') : 'fastify';
  if (settings.warden !== undefined) {
    // Two registrations counting under one name on one warden would share
    // their clients' windows.
    let taken = namesTaken.get(warden);
    if (taken === undefined) namesTaken.set(warden, (taken = new Set()));
    if (taken.has(base)) fail(TypeError, `a plugin named "${base}" already counts on this warden: give each registration its own nameSpace`);
    taken.add(base);
  }
  const nameOf = namer(base);
  // A group is a route's: the plugin's own settings have none.
  const globalParams = paramsOf({ ...settings, warden: undefined, groupId: undefined });
  const globalLimiter = new Limiter(warden, nameOf('global'), globalParams);
  const ran = Symbol('fastify.request.rateLimitRan');
  fastify.decorateRequest(ran, false);

  const limiterFor = (options, what) => {
    if (options === null || typeof options !== 'object') return globalLimiter;
    checkStoreOptions(options);
    return new Limiter(warden, nameOf(what), paramsOf({ ...settings, ...options, warden: undefined, groupId: options.groupId }), what === 'd');
  };

  if (!fastify.hasDecorator('createRateLimit')) {
    fastify.decorate('createRateLimit', (options) => {
      const limiter = limiterFor(options, 'd');
      return (req, callOptions) => Promise.resolve().then(() => limiter.apply(req, callOptions));
    });
  }
  if (!fastify.hasDecorator('rateLimit')) {
    fastify.decorate('rateLimit', (options) => asyncHandler(limiterFor(options, 'd'), ran));
  }

  fastify.addHook('onRoute', (routeOptions) => {
    const config = routeOptions.config?.rateLimit;
    let limiter;
    if (config != null) {
      if (typeof config === 'object') limiter = limiterFor(config, 'r');
      else if (config !== false) throw new Error('Unknown value for route rate-limit configuration');
    } else if (globalParams.global) {
      limiter = globalLimiter;
    }
    if (limiter === undefined) return;
    const hook = limiter.params.hook;
    const handler = requestHandler(limiter, ran);
    if (Array.isArray(routeOptions[hook])) routeOptions[hook].push(handler);
    else if (typeof routeOptions[hook] === 'function') routeOptions[hook] = [routeOptions[hook], handler];
    else routeOptions[hook] = [handler];
  });
}

// What fastify-plugin would set: the plugin's hooks and decorators reach the
// whole app, not only its own encapsulation context, and it goes by the
// peer's name so that plugins that depend on @fastify/rate-limit find it.
fastifyRateLimit[Symbol.for('skip-override')] = true;
fastifyRateLimit[Symbol.for('fastify.display-name')] = '@fastify/rate-limit';
fastifyRateLimit[Symbol.for('plugin-meta')] = { fastify: '5.x', name: '@fastify/rate-limit' };

module.exports = fastifyRateLimit;
module.exports.default = fastifyRateLimit;
module.exports.fastifyRateLimit = fastifyRateLimit;
module.exports.normalizeIP = normalizeIP;
