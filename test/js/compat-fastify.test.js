'use strict';
// ratewarden/fastify-rate-limit beside @fastify/rate-limit 11: one table of
// cases, each run on two Fastify apps on 127.0.0.1 with the same options and
// routes, request by request; statuses, bodies and fields must agree (reset
// figures within a second). Our own cases follow.
const test = require('node:test');
const assert = require('node:assert/strict');
const Fastify = require('fastify');
const peer = require('@fastify/rate-limit');
const { httpRequest } = require('../support/http_client.js');
const { assertSameAnswer } = require('../support/peer-compare.js');
const { RateWarden } = require('../..');
const ours = require('../../lib/compat/fastify-rate-limit.js');

// The body of a refusal names the wait ("retry in 59 seconds"): the same
// second of slack as the fields.
function alignWait(mine, theirs) {
  const wait = /retry in (\d+) seconds?/;
  const a = wait.exec(mine);
  const b = wait.exec(theirs);
  return a && b && Math.abs(Number(a[1]) - Number(b[1])) <= 1 ? theirs.replace(wait, a[0]) : theirs;
}

// Routes: GET / "ok"; GET /other "other"; GET /calls (never limited) the
// callbacks each side saw; `routes` adds more.
async function serve(plugin, options, { routes, app: appOptions } = {}) {
  const calls = [];
  const app = Fastify(appOptions);
  const opts = typeof options === 'function' ? options(calls) : options;
  await app.register(plugin, opts);
  app.get('/', async () => 'ok');
  app.get('/other', async () => 'other');
  app.get('/calls', { config: { rateLimit: false } }, async () => calls);
  if (routes) routes(app, calls);
  await app.listen({ port: 0, host: '127.0.0.1' });
  return { port: app.server.address().port, stop: () => app.close() };
}

const user = (u, path = '/') => [path, { 'x-user': u }];
const byUser = (req) => req.headers['x-user'] || 'anonymous';
const CASES = [
  // [name, options (an object, or a function of the list of callback calls), requests, settings]
  ['defaults beside max: X-RateLimit-* and a JSON 429', { max: 2 }, ['/', '/', '/', '/other']],
  ['timeWindow as text', { max: 1, timeWindow: '1 minute' }, ['/', '/']],
  ['timeWindow as a number of milliseconds', { max: 1, timeWindow: 20_000 }, ['/', '/']],
  ['enableDraftSpec', { max: 1, enableDraftSpec: true }, ['/', '/']],
  ['addHeaders and addHeadersOnExceeding', {
    max: 1, addHeaders: { 'x-ratelimit-remaining': false, 'retry-after': false }, addHeadersOnExceeding: { 'x-ratelimit-reset': false },
  }, ['/', '/']],
  ['allowList: an array', { max: 1, allowList: ['127.0.0.1'] }, ['/', '/']],
  ['allowList: an async function of the key', { max: 1, keyGenerator: byUser, allowList: async (req, key) => key === 'ops' },
    [user('ops'), user('ops'), user('dev'), user('dev')]],
  ['keyGenerator: async, one window per user', { max: 1, keyGenerator: async (req) => byUser(req) },
    [user('a'), user('b'), user('a'), user('b')]],
  ['errorResponseBuilder', { max: 1, errorResponseBuilder: (req, ctx) => ({ statusCode: 429, error: 'slow', message: `${ctx.max} per ${ctx.after}`, ttlIsNumber: typeof ctx.ttl === 'number' }) },
    ['/', '/']],
  ['errorResponseBuilder returning an Error', { max: 1, errorResponseBuilder: (req, ctx) => Object.assign(new Error(`max ${ctx.max}`), { statusCode: 503 }) },
    ['/', '/']],
  ['ban: 403 once past ban refusals', { max: 1, ban: 1 }, ['/', '/', '/', '/']],
  ['continueExceeding renews the window', { max: 1, continueExceeding: true }, ['/', '/', '/']],
  ['exponentialBackoff doubles the wait', { max: 1, timeWindow: 1000, exponentialBackoff: true }, ['/', '/', '/', '/']],
  ['max: an async function of the request and key', { max: async (req, key) => (key === 'pro' ? 3 : 1), keyGenerator: byUser },
    [user('pro'), user('free'), user('pro'), user('free'), user('pro'), user('pro')]],
  ['timeWindow: a function', { max: 1, timeWindow: () => 30_000 }, ['/', '/']],
  ['onExceeding, onExceeded and onBanReach are called as the peer calls them', (calls) => ({
    max: 1,
    ban: 0,
    onExceeding: (req, key) => calls.push(['exceeding', key]),
    onExceeded: (req, key) => calls.push(['exceeded', key]),
    onBanReach: (req, key) => calls.push(['ban', key]),
  }), ['/', '/', '/', '/calls']],
  ['hook: preHandler', { max: 1, hook: 'preHandler' }, ['/', '/']],
  ['hook: preParsing', { max: 1, hook: 'preParsing' }, ['/', '/']],
  ['global: false limits only routes that ask', { global: false, max: 1 }, ['/', '/', '/limited', '/limited', '/limited'], {
    routes: (app) => app.get('/limited', { config: { rateLimit: { max: 2 } } }, async () => 'limited'),
  }],
  ['a route config counts on its own; the others share the global one', { max: 2 },
    ['/', '/own', '/own', '/other', '/', '/own'], {
      routes: (app) => app.get('/own', { config: { rateLimit: { max: 1, timeWindow: '1 minute' } } }, async () => 'own'),
    }],
  ['groupId', { max: 5 }, ['/g1', '/g2', '/g1'], {
    routes: (app) => {
      app.get('/g1', { config: { rateLimit: { max: 1, groupId: 'g' } } }, async () => 'g1');
      app.get('/g2', { config: { rateLimit: { max: 1, groupId: 'g' } } }, async () => 'g2');
    },
  }],
  ['fastify.rateLimit() as a route hook', { global: false, max: 1 }, ['/deco', '/deco', '/'], {
    routes: (app) => app.get('/deco', { onRequest: app.rateLimit({ max: 1 }) }, async () => 'deco'),
  }],
  ['fastify.createRateLimit(): read without counting, then count', { global: false }, ['/check', '/check', '/check'], {
    routes: (app) => {
      const limit = app.createRateLimit({ max: 2 });
      app.get('/check', async (req) => {
        const peek = await limit(req, { increment: false });
        const counted = await limit(req);
        const { ttl, ttlInSeconds, ...rest } = counted;
        return { peek: { current: peek.max - peek.remaining, isExceeded: peek.isExceeded }, counted: rest, ttlIsNumber: typeof ttl === 'number' && ttlInSeconds > 0 };
      });
    },
  }],
  ['fastify.createRateLimit(): a refund gives a request back', { global: false }, ['/login', '/login', '/login'], {
    routes: (app) => {
      const limit = app.createRateLimit({ max: 1 });
      app.get('/login', async (req, reply) => {
        const counted = await limit(req);
        if (counted.isExceeded) return reply.code(429).send({ refused: true });
        const back = await limit(req, { refund: true });
        return { remaining: back.remaining, isExceeded: back.isExceeded };
      });
    },
  }],
  ['IPv6 clients by their /64 (ipv6Subnet default), IPv4-mapped as IPv4', { max: 1 }, [
    ['/', { 'x-forwarded-for': '2001:db8:ab:cd01::1' }], ['/', { 'x-forwarded-for': '2001:db8:ab:cd01::2' }],
    ['/', { 'x-forwarded-for': '2001:db8:ab:cd02::1' }], ['/', { 'x-forwarded-for': '::ffff:198.51.100.7' }],
    ['/', { 'x-forwarded-for': '198.51.100.7' }]], { app: { trustProxy: '127.0.0.1' } }],
  ['ipv6Subnet 48', { max: 1, ipv6Subnet: 48 }, [
    ['/', { 'x-forwarded-for': '2001:db8:ab:cd01::1' }], ['/', { 'x-forwarded-for': '2001:db8:ab:ff::2' }]], { app: { trustProxy: '127.0.0.1' } }],
  ['cache and nameSpace are accepted', { max: 1, cache: 100, nameSpace: 'api-' }, ['/', '/']],
];

for (const [name, options, requests, settings = {}] of CASES) {
  test(`as @fastify/rate-limit: ${name}`, async () => {
    const a = await serve(ours, options, settings);
    const b = await serve(peer, options, settings);
    try {
      for (const [i, r] of requests.entries()) {
        const [path, headers] = typeof r === 'string' ? [r, {}] : r;
        const mine = await httpRequest(a.port, { path, headers });
        const theirs = await httpRequest(b.port, { path, headers });
        assertSameAnswer(mine, theirs, `request ${i + 1} (${path} ${JSON.stringify(headers)})`, alignWait);
      }
    } finally {
      await a.stop();
      await b.stop();
    }
  });
}

test('continueExceeding: each refusal starts the wait again, to the millisecond; exponentialBackoff doubles it', async () => {
  // The table's seconds cannot tell a renewed wait from the window's rest
  // after a short pause; the builder's ttl can.
  const builder = (req, ctx) => ({ statusCode: 429, ttl: ctx.ttl });
  for (const [options, wait] of [[{ continueExceeding: true }, 60_000], [{ exponentialBackoff: true }, 120_000]]) {
    const a = await serve(ours, { max: 1, timeWindow: 60_000, errorResponseBuilder: builder, ...options });
    try {
      await httpRequest(a.port, { path: '/' });
      await httpRequest(a.port, { path: '/' });
      await new Promise((resolve) => { setTimeout(resolve, 50); });
      const refused = await httpRequest(a.port, { path: '/' });
      const { ttl } = JSON.parse(refused.body);
      assert.ok(ttl >= wait - 2 && ttl <= wait + 2, `${JSON.stringify(options)}: ttl ${ttl}, not ${wait}`);
    } finally {
      await a.stop();
    }
  }
});

test('the plugin applies to the whole app, as fastify-plugin makes the peer do', async () => {
  assert.equal(ours[Symbol.for('skip-override')], true);
  assert.equal(ours[Symbol.for('fastify.display-name')], peer[Symbol.for('fastify.display-name')]);
  assert.deepEqual(ours[Symbol.for('plugin-meta')], peer[Symbol.for('plugin-meta')]);
  assert.deepEqual([ours.default, ours.fastifyRateLimit], [ours, ours]);
  for (const ip of ['198.51.100.7', '::ffff:198.51.100.7', '2001:db8:ab:cdef::1', '2001:DB8:AB:CD00:0::2', '::1']) {
    for (const subnet of [undefined, 48, 64, 128]) assert.equal(ours.normalizeIP(ip, subnet), peer.normalizeIP(ip, subnet), `${ip} /${subnet}`);
  }
  // Without skip-override the plugin's hooks would stay in a context of its
  // own, and no route of the app would be limited.
  for (const plugin of [ours, peer]) {
    const app = Fastify();
    await app.register(plugin, { max: 1 });
    app.get('/', async () => 'ok');
    await app.register(async (child) => { child.get('/child', async () => 'child'); });
    await app.listen({ port: 0, host: '127.0.0.1' });
    try {
      const port = app.server.address().port;
      const statuses = [];
      for (const path of ['/', '/', '/child']) statuses.push((await httpRequest(port, { path })).status);
      assert.deepEqual(statuses, [200, 429, 429], plugin === ours ? 'ours' : 'peer');
    } finally {
      await app.close();
    }
  }
});

test('our own checks: redis and store refused, bad values named', async () => {
  const cases = [
    // [options, error]
    [{ redis: {} }, /option redis is not supported: pass a RateWarden as option warden/],
    [{ store: class {} }, /option store is not supported/],
    [{ timeWindow: 'a while' }, /option timeWindow must be milliseconds, a duration such as '1 minute', or a function/],
    [{ max: 'many' }, /option max must be a number of at least 0, or a function/],
    [{ hook: 'onSend' }, /option hook must be one of onRequest, preParsing, preValidation, preHandler/],
    [{ allowList: '127.0.0.1' }, /option allowList must be an array or a function/],
    [{ warden: {} }, /option warden must be a RateWarden/],
  ];
  for (const [options, error] of cases) {
    const app = Fastify();
    await assert.rejects(async () => { await app.register(ours, options); }, error, JSON.stringify(options));
    await app.close();
  }
});

test('a RateWarden given as warden holds the counts; a request without an address is a 400', async () => {
  const warden = new RateWarden();
  const app = Fastify({ trustProxy: '127.0.0.1' });
  await app.register(ours, { max: 1, warden, nameSpace: 'web' });
  app.get('/', async () => 'ok');
  await app.listen({ port: 0, host: '127.0.0.1' });
  try {
    const port = app.server.address().port;
    assert.deepEqual([(await httpRequest(port)).status, (await httpRequest(port)).status], [200, 429]);
    const forged = await httpRequest(port, { headers: { 'x-forwarded-for': 'not-an-address' } });
    assert.equal(forged.status, 400);
    assert.match(forged.body, /no client address that parses/);
  } finally {
    await app.close();
  }
  assert.deepEqual([warden.getStats().allowedRequests, warden.getStats().blockedRequests], [1, 1]);
  const again = Fastify();
  await assert.rejects(async () => { await again.register(ours, { max: 5, warden, nameSpace: 'web' }); },
    /a plugin named "web" already counts on this warden: give each registration its own nameSpace/);
  await again.close();
});

test('import and require give the same plugin, by the package name', () => {
  const { execFileSync } = require('node:child_process');
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', `
    import { createRequire } from 'node:module';
    import plugin, { fastifyRateLimit, normalizeIP } from 'ratewarden/fastify-rate-limit';
    const cjs = createRequire(import.meta.url)('ratewarden/fastify-rate-limit');
    console.log(JSON.stringify([plugin === cjs, fastifyRateLimit === cjs, normalizeIP === cjs.normalizeIP]));
  `], { cwd: require('node:path').join(__dirname, '..', '..'), encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out), [true, true, true]);
});

test('skipOnError: a limiter that fails lets the request through, else the request fails', async () => {
  for (const [skipOnError, status] of [[true, 200], [false, 500]]) {
    const warden = new RateWarden();
    const app = Fastify();
    await app.register(ours, { max: 5, warden, skipOnError });
    app.get('/', async () => 'ok');
    await app.listen({ port: 0, host: '127.0.0.1' });
    try {
      await warden.close();
      const r = await httpRequest(app.server.address().port);
      assert.equal(r.status, status, `skipOnError ${skipOnError}`);
      if (skipOnError) assert.equal(r.headers['x-ratelimit-remaining'], '5', 'counted as nothing, as the peer does');
    } finally {
      await app.close();
    }
  }
});
