'use strict';
// The map of drivers: ratewarden, the boundary floor and the peers a user
// would pick instead. Each driver loads lazily, so that a trial process holds
// only the one it measures.
const path = require('node:path');

const root = path.join(__dirname, '..');
const FLOOR_ADDON = path.join(__dirname, 'floor', 'build', 'Release', 'floor.node');

// Budgets that never run out, and one that is always empty, over a window
// long enough that no trial sees it end.
const PLENTY = 1e15;
const WINDOW_MS = 3_600_000;

// The simplest thing a user could write instead: a Map of whole-window token
// buckets, with the same semantics as a ratewarden limiter without blocks.
class JsBuckets {
  constructor() { this.map = new Map(); }

  createLimiter(key, maxTokens, refillTimeMs) {
    this.map.set(key, { tokens: maxTokens, last: Date.now(), maxTokens, refillTimeMs });
  }

  tryRequest(key) {
    const b = this.map.get(key);
    if (b === undefined) return false;
    const t = Date.now();
    if (t - b.last >= b.refillTimeMs) {
      b.tokens = b.maxTokens;
      b.last = t;
    }
    if (b.tokens > 0) {
      b.tokens--;
      return true;
    }
    return false;
  }
}

// `limiter`'s TokenBucket, kept one per key in a Map. A new bucket starts
// empty, so it is filled by hand before use.
class LimiterBuckets {
  constructor() {
    this.TokenBucket = require('limiter').TokenBucket;
    this.map = new Map();
  }

  createLimiter(key, maxTokens) {
    const b = new this.TokenBucket({ bucketSize: maxTokens, tokensPerInterval: maxTokens, interval: 'hour' });
    b.content = maxTokens;
    this.map.set(key, b);
  }

  tryRequest(key) {
    const b = this.map.get(key);
    return b !== undefined && b.tryRemoveTokens(1);
  }
}

const drivers = {
  floor: {
    label: 'floor add-on',
    load() { return require(FLOOR_ADDON); },
  },
  ratewarden: {
    label: 'ratewarden',
    load() { return require(root); },
  },
  jsmap: {
    label: 'plain JS Map of buckets',
    load() { return { JsBuckets }; },
  },
  limiter: {
    label: 'limiter TokenBucket per key',
    load() { return { LimiterBuckets }; },
  },
  flexible: {
    label: 'rate-limiter-flexible memory',
    load() { return require('rate-limiter-flexible'); },
  },
};

// Why a driver cannot run here, or null.
function unavailable(name) {
  try {
    drivers[name].load();
    return null;
  } catch (err) {
    return String(err && err.message ? err.message.split('\n')[0] : err);
  }
}

module.exports = { drivers, unavailable, JsBuckets, LimiterBuckets, PLENTY, WINDOW_MS, FLOOR_ADDON, root };
