'use strict';
// ratewarden/express-rate-limit beside express-rate-limit 8: one table of
// cases, each run on two Express apps on 127.0.0.1 with the same options,
// request by request; statuses, bodies and fields must agree (reset figures
// within a second). Our own cases follow.
const test = require('node:test');
const assert = require('node:assert/strict');
const express = require('express');
const peer = require('express-rate-limit');
const { httpRequest } = require('../support/http_client.js');
const { assertSameAnswer } = require('../support/peer-compare.js');
const { RateWarden } = require('../..');
const ours = require('../../lib/compat/express-rate-limit.js');

const tick = () => new Promise((r) => setImmediate(r));

// An app with the limiter on every route: GET / answers "ok"; GET /info
// echoes the request property (without its Date, which both set from the clock).
async function serve(limiter, { propertyName = 'rateLimit', trustProxy } = {}) {
  const app = express();
  if (trustProxy !== undefined) app.set('trust proxy', trustProxy);
  app.use(limiter);
  app.get('/', (req, res) => res.send('ok'));
  app.get('/info', (req, res) => {
    const { limit, used, remaining, key } = req[propertyName];
    res.json({ limit, used, remaining, key, resetIsDate: req[propertyName].resetTime instanceof Date });
  });
  app.get('/fail', (req, res) => res.status(500).send('failed'));
  app.get('/other', (req, res) => res.send('other'));
  const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
  return { port: server.address().port, stop: () => new Promise((r) => server.close(r)) };
}

// [name, options (made fresh for each side), requests ([path, headers]), app settings]
const user = (u) => ['/', { 'x-user': u }];
const CASES = [
  ['defaults: X-RateLimit-* fields and a text refusal', () => ({ limit: 2 }), ['/', '/', '/', '/']],
  ['max stands for limit', () => ({ max: 1 }), ['/', '/']],
  ['limit 0 refuses every request', () => ({ limit: 0, validate: { limit: false } }), ['/', '/']],
  ['standardHeaders true is draft-6', () => ({ limit: 2, standardHeaders: true, legacyHeaders: false }), ['/', '/', '/']],
  ['draft-6 beside the legacy fields', () => ({ limit: 1, standardHeaders: 'draft-6' }), ['/', '/']],
  ['draft-7', () => ({ limit: 2, windowMs: 30_000, standardHeaders: 'draft-7', legacyHeaders: false }), ['/', '/', '/']],
  ['draft-8 with its default identifier', () => ({ limit: 2, windowMs: 7_200_000, standardHeaders: 'draft-8' }), ['/', '/', '/']],
  ['draft-8 default identifiers of a limit function', () => ({ limit: (req) => (req.get('x-user') === 'vip' ? 3 : 1),
    standardHeaders: 'draft-8', keyGenerator: (req) => req.get('x-user') }), [user('vip'), user('a'), user('vip')]],
  ['draft-8 with a string identifier', () => ({ limit: 1, standardHeaders: 'draft-8', identifier: 'api' }), ['/', '/']],
  ['draft-8 with an async identifier', () => ({ limit: 1, standardHeaders: 'draft-8', identifier: async () => 'per-user' }), ['/', '/']],
  ['no fields at all', () => ({ limit: 1, standardHeaders: false, legacyHeaders: false }), ['/', '/']],
  ['headers: false is legacyHeaders: false', () => ({ limit: 1, headers: false }), ['/', '/']],
  ['an object message and statusCode', () => ({ limit: 1, message: { error: 'slow down' }, statusCode: 503 }), ['/', '/']],
  ['an async message function', () => ({ limit: 1, message: async (req) => `no more for ${req.path}` }), ['/', '/']],
  ['a handler', () => ({ limit: 1, handler: (req, res, next, o) => res.status(o.statusCode).json({ limited: true, limit: o.limit }) }), ['/', '/']],
  ['a retryAfter figure', () => ({ limit: 1, retryAfter: 7 }), ['/', '/']],
  ['an async keyGenerator: one window per user', () => ({ limit: 1, keyGenerator: async (req) => req.get('x-user') }),
    [user('a'), user('b'), user('a'), user('b')]],
  ['a synchronous keyGenerator', () => ({ limit: 1, standardHeaders: 'draft-8', keyGenerator: (req) => `u-${req.get('x-user')}` }),
    [user('a'), user('a'), user('b')]],
  ['an async limit', () => ({ limit: async () => 2 }), ['/', '/', '/']],
  ['a limit function of the request', () => ({ limit: (req) => (req.get('x-user') === 'pro' ? 3 : 1), keyGenerator: (req) => req.get('x-user') }),
    [user('pro'), user('free'), user('pro'), user('free'), user('pro'), user('pro')]],
  ['skip: async false still limits', () => ({ limit: 1, skip: async () => false }), ['/', '/']],
  ['skip: async true and truthy values skip', () => ({ limit: 1, skip: async (req) => req.get('x-user') === 'health' }),
    [user('health'), '/', user('health'), '/']],
  ['skip: a truthy non-boolean skips', () => ({ limit: 1, skip: (req) => req.get('x-user') }), [user('x'), user('x'), '/', '/']],
  ['skipSuccessfulRequests: only failures count', () => ({ limit: 2, skipSuccessfulRequests: true }),
    ['/', '/', '/fail', '/', '/fail', '/', '/fail']],
  ['skipFailedRequests: only successes count', () => ({ limit: 2, skipFailedRequests: true, standardHeaders: 'draft-7' }),
    ['/fail', '/fail', '/', '/fail', '/', '/', '/fail']],
  ['requestWasSuccessful, async', () => ({ limit: 1, skipFailedRequests: true, requestWasSuccessful: async (req) => req.path !== '/other' }),
    ['/other', '/other', '/', '/']],
  ['requestPropertyName and the request property', () => ({ limit: 2, requestPropertyName: 'quota' }),
    ['/info', '/info', '/info'], { propertyName: 'quota' }],
  ['IPv6 clients by their /56 (ipv6Subnet default)', () => ({ limit: 1, standardHeaders: 'draft-8' }),
    [['/info', { 'x-forwarded-for': '2001:db8:ab:cd01::1' }], ['/info', { 'x-forwarded-for': '2001:db8:ab:cdff::2' }],
      ['/info', { 'x-forwarded-for': '2001:db8:ab:ce00::1' }], ['/info', { 'x-forwarded-for': '198.51.100.7' }]],
    { trustProxy: 'loopback' }],
  ['ipv6Subnet 64 and an async ipv6Subnet', () => ({ limit: 1, ipv6Subnet: async () => 64 }),
    [['/info', { 'x-forwarded-for': '2001:db8:ab:cd01::1' }], ['/info', { 'x-forwarded-for': '2001:db8:ab:cd01::2' }],
      ['/info', { 'x-forwarded-for': '2001:db8:ab:cd02::1' }]],
    { trustProxy: 'loopback' }],
  ['IPv4-mapped addresses are their IPv4 client', () => ({ limit: 1 }),
    [['/info', { 'x-forwarded-for': '::ffff:198.51.100.7' }], ['/info', { 'x-forwarded-for': '198.51.100.7' }]],
    { trustProxy: 'loopback' }],
];

for (const [name, options, requests, settings = {}] of CASES) {
  test(`as express-rate-limit: ${name}`, async () => {
    const a = await serve(ours.rateLimit(options()), settings);
    const b = await serve(peer.rateLimit(options()), settings);
    try {
      for (const [i, r] of requests.entries()) {
        const [path, headers] = typeof r === 'string' ? [r, {}] : r;
        const mine = await httpRequest(a.port, { path, headers });
        const theirs = await httpRequest(b.port, { path, headers });
        assertSameAnswer(mine, theirs, `request ${i + 1} (${path} ${JSON.stringify(headers)})`);
      }
    } finally {
      await a.stop();
      await b.stop();
    }
  });
}

test('as express-rate-limit: two draft-8 limiters on one route each append their member', async () => {
  const stack = (face) => [face.rateLimit({ limit: 3, standardHeaders: 'draft-8', identifier: 'burst' }),
    face.rateLimit({ limit: 1, windowMs: 3_600_000, standardHeaders: 'draft-8', identifier: 'hourly', legacyHeaders: false })];
  const a = await serve(stack(ours));
  const b = await serve(stack(peer));
  try {
    for (const i of [1, 2]) assertSameAnswer(await httpRequest(a.port), await httpRequest(b.port), `request ${i}`);
  } finally {
    await a.stop();
    await b.stop();
  }
});

test('the default export, ipKeyGenerator, getKey and resetKey, as express-rate-limit has them', async () => {
  assert.equal(ours.default, ours.rateLimit);
  const addresses = ['198.51.100.7', '::ffff:198.51.100.7', '2001:db8:ab:cdef::1', '2001:DB8:AB:CD00:0::2', '::1'];
  for (const ip of addresses) {
    for (const subnet of [undefined, 48, 64]) {
      assert.equal(ours.ipKeyGenerator(ip, subnet), peer.ipKeyGenerator(ip, subnet), `${ip} /${subnet}`);
    }
  }
  // Where we knowingly differ: an address whole is written in its canonical
  // form, and the hex spelling of an IPv4-compatible address is its IPv4 client.
  assert.equal(ours.ipKeyGenerator('2001:DB8:AB:CD00:0::2', false), '2001:db8:ab:cd00::2');
  assert.equal(ours.ipKeyGenerator('::c633:6407'), '198.51.100.7');
  const limiter = ours.rateLimit({ limit: 2 });
  const srv = await serve(limiter);
  try {
    assert.equal(await limiter.getKey('127.0.0.1'), undefined);
    await httpRequest(srv.port);
    await httpRequest(srv.port);
    const got = await limiter.getKey('127.0.0.1');
    assert.equal(got.totalHits, 2);
    assert.ok(got.resetTime instanceof Date && got.resetTime > Date.now());
    assert.equal((await httpRequest(srv.port)).status, 429);
    limiter.resetKey('127.0.0.1');
    assert.equal((await httpRequest(srv.port)).status, 200, 'a reset key opens a new window');
  } finally {
    await srv.stop();
  }
});

test('our own checks: store refused, unknown options, wrong types', () => {
  const cases = [
    // [options, error]
    [{ store: {} }, /option store is not supported: pass a RateWarden as option warden/],
    [{ limitt: 5 }, /unknown option limitt/],
    [{ windowMs: '60000' }, /option windowMs must be a number/],
    [{ windowMs: 0 }, /option windowMs must be an integer of at least 1/],
    [{ limit: -1 }, /option limit must be an integer of at least 0, or a function/],
    [{ standardHeaders: 'draft-12' }, /option standardHeaders must be true \('draft-6'\), false, 'draft-6', 'draft-7' or 'draft-8'/],
    [{ ipv6Subnet: 16 }, /option ipv6Subnet must be false or an integer from 32 to 64/],
    [{ skip: true }, /option skip must be a function/],
    [{ warden: {} }, /option warden must be a RateWarden/],
    [{ logger: {} }, /option logger must have error and warn methods/],
    [[], /the options must be an object/],
  ];
  for (const [options, error] of cases) {
    assert.throws(() => ours.rateLimit(options), (e) => e instanceof TypeError || e instanceof RangeError, JSON.stringify(options));
    assert.throws(() => ours.rateLimit(options), error, JSON.stringify(options));
  }
  // Accepted as express-rate-limit takes them: validate settings, undefined values.
  ours.rateLimit({ validate: { trustProxy: false }, limit: undefined, logger: console });
  ours.rateLimit();
});

test('a RateWarden given as warden holds the counts; two limiters of one name on it throw', async () => {
  const warden = new RateWarden();
  const limiter = ours.rateLimit({ limit: 1, warden, identifier: 'login' });
  assert.throws(() => ours.rateLimit({ limit: 5, warden, identifier: 'login' }), /a limiter named "login" already counts on this warden/);
  ours.rateLimit({ limit: 1, warden, identifier: 'signup' });
  const srv = await serve(limiter);
  try {
    assert.deepEqual([(await httpRequest(srv.port)).status, (await httpRequest(srv.port)).status], [200, 429]);
  } finally {
    await srv.stop();
  }
  assert.deepEqual([warden.getStats().allowedRequests, warden.getStats().blockedRequests], [1, 1]);
});

test('a request without a client address, or a failing option function, goes to next(err)', async () => {
  const app = express();
  app.set('trust proxy', 'loopback');
  app.use(ours.rateLimit({ limit: 5, skip: (req) => { if (req.get('x-boom')) throw new Error('skip failed'); return false; } }));
  app.get('/', (req, res) => res.send('ok'));
  app.use((err, req, res, next) => res.status(err.status || 500).send(`error: ${err.message}`)); // eslint-disable-line no-unused-vars
  const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
  try {
    const port = server.address().port;
    const forged = await httpRequest(port, { headers: { 'x-forwarded-for': 'not-an-address' } });
    assert.equal(forged.status, 400);
    assert.match(forged.body, /no client address that parses/);
    const boom = await httpRequest(port, { headers: { 'x-boom': '1' } });
    assert.deepEqual([boom.status, boom.body], [500, 'error: skip failed']);
    assert.equal((await httpRequest(port)).status, 200);
  } finally {
    await new Promise((r) => server.close(r));
  }
  await tick();
});

test('the request property reads, takes writes and enumerates as the peer\'s; on an Express app it is no own property', async () => {
  const seen = async (face) => {
    const app = express();
    // Another middleware's own property of that name: the limiter writes over it.
    app.use((req, res, next) => {
      if (req.get('x-own')) Object.defineProperty(req, 'quota', { value: 'theirs', writable: true, enumerable: true, configurable: true });
      next();
    });
    app.use(face.rateLimit({ limit: 5, requestPropertyName: 'quota' }), face.rateLimit({ limit: 3, requestPropertyName: 'quota' }));
    app.get('/', (req, res) => {
      const first = req.quota.limit;
      const enumerated = [];
      for (const k in req) if (k === 'quota') enumerated.push(k);
      req.quota = 'mine';
      res.json({ first, written: req.quota, enumerated, in: 'quota' in req, own: Object.hasOwn(req, 'quota') });
    });
    const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
    try {
      const port = server.address().port;
      return [JSON.parse((await httpRequest(port)).body), JSON.parse((await httpRequest(port, { headers: { 'x-own': '1' } })).body)];
    } finally {
      await new Promise((r) => server.close(r));
    }
  };
  const [[ourView, ourOwn], [peerView, peerOwn]] = [await seen(ours), await seen(peer)];
  assert.deepEqual({ ...ourView, own: undefined }, { ...peerView, own: undefined });
  assert.deepEqual([ourView.first, ourView.written, ourView.own, peerView.own], [3, 'mine', false, true]);
  assert.deepEqual(ourOwn, peerOwn);
  assert.equal(ourOwn.first, 3);
  // Counted in a mounted app, read in its parent once Express has swapped the prototype back.
  const mounted = async (face) => {
    const app = express();
    const sub = express();
    sub.use(face.rateLimit({ limit: 4, requestPropertyName: 'quota' }));
    app.use('/sub', sub);
    app.get('/sub', (req, res) => res.json(req.quota === undefined ? null : req.quota.limit));
    const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
    try {
      return (await httpRequest(server.address().port, { path: '/sub' })).body;
    } finally {
      await new Promise((r) => server.close(r));
    }
  };
  assert.deepEqual([await mounted(ours), await mounted(peer)], ['4', '4']);
  // Without an Express app behind the request, an own property, as the peer sets it.
  const bare = { headers: {}, ip: '203.0.113.9', socket: {} };
  await new Promise((resolve, reject) => {
    ours.rateLimit({ limit: 1, requestPropertyName: 'quota' })(bare, { setHeader() {}, getHeader() {}, headersSent: false }, (err) => (err ? reject(err) : resolve()));
  });
  assert.equal(Object.hasOwn(bare, 'quota'), true);
  assert.equal(bare.quota.limit, 1);
  await tick();
});

test('import and require give the same rateLimit, by the package name', () => {
  const { execFileSync } = require('node:child_process');
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', `
    import { createRequire } from 'node:module';
    import rateLimitDefault, { rateLimit, ipKeyGenerator } from 'ratewarden/express-rate-limit';
    const cjs = createRequire(import.meta.url)('ratewarden/express-rate-limit');
    console.log(JSON.stringify([rateLimitDefault === cjs, rateLimit === cjs, cjs.rateLimit === cjs, ipKeyGenerator === cjs.ipKeyGenerator,
      typeof rateLimit({ limit: 1 }).resetKey]));
  `], { cwd: require('node:path').join(__dirname, '..', '..'), encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out), [true, true, true, true, 'function']);
});

test('passOnStoreError: a limiter that fails lets the request through and logs, else the request fails', async () => {
  const logged = [];
  const logger = { error: (err) => logged.push(err.message), warn: () => {} };
  for (const [passOnStoreError, status] of [[true, 200], [false, 500]]) {
    const warden = new RateWarden();
    const srv = await serve(ours.rateLimit({ limit: 5, warden, passOnStoreError, logger }));
    try {
      await warden.close();
      assert.equal((await httpRequest(srv.port)).status, status, `passOnStoreError ${passOnStoreError}`);
    } finally {
      await srv.stop();
    }
  }
  assert.equal(logged.length, 1);
  assert.match(logged[0], /closed/);
});
