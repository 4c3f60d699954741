'use strict';
// The HTTP helper over real servers (node:http, Express, Fastify, Koa on
// 127.0.0.1) where a behaviour belongs to an adapter: statuses, fields, the
// error path, two gates on one route. The rest runs on one server or on
// decide() with an injected clock, so that nothing depends on wall time.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const express = require('express');
const Fastify = require('fastify');
const Koa = require('koa');
const { parseList, parseItem } = require('structured-headers');
const { httpRequest } = require('../support/http_client.js');
const { RateWarden } = require('../..');
const { rateLimit, clientAddress, addressKey, normalizeAddress, monotonicNow } = require('../../lib/http.js');

const get = (port, path = '/', headers = {}) => httpRequest(port, { path, headers });

// A field as RFC 9651 reads it: [[member, {params}]], or undefined when absent.
function members(value) {
  if (value === undefined) return undefined;
  return parseList(value).map(([item, params]) => [item, Object.fromEntries(params)]);
}

// Each starts a server on 127.0.0.1 answering 200 "ok" behind the gates, and
// returns its port and a function that stops it.
const frameworks = {
  'node:http': async (gates) => {
    const server = http.createServer((req, res) => {
      for (const g of gates) if (!g.admit(req, res)) return;
      res.end('ok');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return { port: server.address().port, stop: () => new Promise((r) => server.close(r)) };
  },
  express: async (gates) => {
    const app = express();
    app.get('/', ...gates, (req, res) => res.send('ok'));
    // Quiet stand-in for Express's default handler, which logs the stack.
    app.use((err, req, res, next) => res.status(500).send(`error: ${err.message}`)); // eslint-disable-line no-unused-vars
    const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
    return { port: server.address().port, stop: () => new Promise((r) => server.close(r)) };
  },
  fastify: async (gates) => {
    const app = Fastify();
    for (const g of gates) app.addHook('onRequest', g.onRequest);
    app.setErrorHandler((err, request, reply) => { reply.code(500).send(`error: ${err.message}`); });
    app.get('/', async () => 'ok');
    await app.listen({ port: 0, host: '127.0.0.1' });
    return { port: app.server.address().port, stop: () => app.close() };
  },
  koa: async (gates) => {
    const app = new Koa();
    app.silent = true;
    app.use(async (ctx, next) => {
      try {
        await next();
      } catch (err) {
        ctx.status = 500;
        ctx.body = `error: ${err.message}`;
      }
    });
    for (const g of gates) app.use(g.koa);
    app.use((ctx) => { ctx.body = 'ok'; });
    const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
    return { port: server.address().port, stop: () => new Promise((r) => server.close(r)) };
  },
};

async function withServer(framework, gates, fn) {
  const srv = await frameworks[framework](Array.isArray(gates) ? gates : [gates]);
  try {
    await fn(srv.port);
  } finally {
    await srv.stop();
  }
}

for (const framework of Object.keys(frameworks)) {
  test(`${framework}: admits the quota, then answers 429 with the draft-12 fields`, async () => {
    const warden = new RateWarden();
    const gate = rateLimit(warden, { name: 'api', maxTokens: 2, refillTimeMs: 60_000, legacyHeaders: true });
    await withServer(framework, gate, async (port) => {
      const seen = [];
      for (let i = 0; i < 3; i++) seen.push(await get(port));
      assert.deepEqual(seen.map((r) => [r.status, members(r.headers.ratelimit), r.headers['retry-after']]), [
        [200, [['api', { a: 1, w: 60 }]], undefined],
        [200, [['api', { a: 0, w: 60 }]], undefined],
        [429, [['api', { a: 0, w: 60 }]], '60'],
      ]);
      for (const r of seen) {
        assert.deepEqual(members(r.headers['ratelimit-policy']), [['api', { q: 2, w: 60 }]]);
        assert.equal(r.headers['x-ratelimit-limit'], '2');
        const reset = Number(r.headers['x-ratelimit-reset']) - Date.now() / 1000;
        assert.ok(reset > 58 && reset <= 61, `X-RateLimit-Reset is Unix time 60 s ahead, got ${reset}`);
      }
      assert.deepEqual(seen.map((r) => r.headers['x-ratelimit-remaining']), ['1', '0', '0']);
      assert.deepEqual(seen.map((r) => (r.body.startsWith('{') ? JSON.parse(r.body) : r.body)),
        ['ok', 'ok', { error: 'Too many requests', retryAfter: 60 }]);
      assert.match(seen[2].headers['content-type'], /^application\/json/);
      assert.equal(gate.policy.getTokens('127.0.0.1'), 0);
    });
  });

  test(`${framework}: deny-listed clients get 403 without quota fields; a handler answers refusals`, async () => {
    const warden = new RateWarden();
    warden.addToWhitelist('friend');
    warden.addToBlacklist('foe');
    const byHeader = {
      key: (req) => String(req.headers['x-api-key']),
      identifier: (req) => String(req.headers['x-client'] || ''),
    };
    const plain = rateLimit(warden, { name: 'plain', maxTokens: 1, refillTimeMs: 60_000, ...byHeader });
    const handled = rateLimit(warden, {
      name: 'handled',
      maxTokens: 1,
      refillTimeMs: 60_000,
      standardHeaders: false,
      ...byHeader,
      handler: {
        fastify: (req, reply, d) => reply.code(418).send(`no:${d.reason}:${d.retryAfter}`),
        koa: (ctx, d) => { ctx.status = 418; ctx.body = `no:${d.reason}:${d.retryAfter}`; },
      }[framework] || ((req, res, d) => { res.statusCode = 418; res.end(`no:${d.reason}:${d.retryAfter}`); }),
    });
    const cases = [
      // [gate, api key, client, status, body, has quota fields]
      [plain, 'a', '', 200, 'ok', true],
      [plain, 'a', '', 429, '{"error":"Too many requests","retryAfter":60}', true],
      [plain, 'a', 'friend', 200, 'ok', true],
      [plain, 'b', 'foe', 403, '{"error":"Forbidden"}', false],
      [handled, 'a', '', 200, 'ok', false],
      [handled, 'a', '', 418, 'no:limited:60', false],
      [handled, 'c', 'foe', 418, 'no:blacklisted:undefined', false],
    ];
    for (const [gate, key, client, status, body, fields] of cases) {
      await withServer(framework, gate, async (port) => {
        const r = await get(port, '/', { 'x-api-key': key, 'x-client': client });
        const what = `${key}/${client} -> ${status}`;
        assert.deepEqual([r.status, r.body], [status, body], what);
        assert.equal(r.headers.ratelimit !== undefined, fields, what);
        assert.equal(r.headers['retry-after'], status === 429 || body.includes(':60') ? '60' : undefined, what);
      });
    }
    assert.deepEqual(['a', 'b'].map((k) => plain.policy.getTokens(k)), [0, 1]);
  });

  test(`${framework}: a key function that throws fails the request, and the server goes on`, async () => {
    const warden = new RateWarden();
    const gate = rateLimit(warden, {
      maxTokens: 5,
      refillTimeMs: 60_000,
      key: (req) => {
        if (!req.headers['x-api-key']) throw new Error('no api key');
        return req.headers['x-api-key'];
      },
    });
    await withServer(framework, gate, async (port) => {
      const failed = await get(port);
      assert.equal(failed.status, 500);
      assert.match(failed.body, framework === 'node:http' ? /Internal Server Error/ : /no api key/);
      assert.equal((await get(port, '/', { 'x-api-key': 'k' })).status, 200);
    });
  });

  test(`${framework}: two gates on one route each add a member to the same fields`, async () => {
    const warden = new RateWarden();
    const gates = [
      rateLimit(warden, { name: 'burst', maxTokens: 1, refillTimeMs: 10_000, blockDurationMs: 30_000 }),
      rateLimit(warden, { name: 'daily', maxTokens: 100, refillTimeMs: 86_400_000 }),
    ];
    await withServer(framework, gates, async (port) => {
      const ok = await get(port);
      assert.deepEqual(members(ok.headers['ratelimit-policy']), [['burst', { q: 1, w: 10 }], ['daily', { q: 100, w: 86400 }]]);
      assert.deepEqual(members(ok.headers.ratelimit), [['burst', { a: 0, w: 10 }], ['daily', { a: 99, w: 86400 }]]);
      const refused = await get(port);
      assert.equal(refused.status, 429);
      assert.deepEqual(members(refused.headers.ratelimit), [['burst', { a: 0, w: 30 }]], 'the second gate never ran');
      assert.equal(refused.headers['retry-after'], '30');
    });
  });

  test(`${framework}: with draft-7 fields, the gate with the fewest requests left holds them`, async () => {
    const warden = new RateWarden();
    const gates = [
      rateLimit(warden, { name: 'daily', maxTokens: 100, refillTimeMs: 86_400_000, standardHeaders: 'draft-7' }),
      rateLimit(warden, { name: 'burst', maxTokens: 2, refillTimeMs: 10_000, standardHeaders: 'draft-7' }),
      rateLimit(warden, { name: 'hourly', maxTokens: 50, refillTimeMs: 3_600_000, standardHeaders: 'draft-7' }),
    ];
    await withServer(framework, gates, async (port) => {
      const r = await get(port);
      assert.deepEqual([r.headers['ratelimit-policy'], r.headers.ratelimit], ['2;w=10', 'limit=2, remaining=1, reset=10']);
    });
  });
}

test('fastify: the fields join what reply.raw holds already, and a stand-in reply gets them through its methods', async () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 'api', maxTokens: 5, refillTimeMs: 60_000, key: () => 'k' });
  const app = Fastify();
  app.addHook('onRequest', (request, reply, done) => {
    reply.raw.setHeader('RateLimit-Policy', '"edge";q=9;w=1');
    done();
  });
  app.addHook('onRequest', gate.onRequest);
  app.get('/', async () => 'ok');
  const r = await app.inject('/');
  assert.equal(r.headers['ratelimit-policy'], '"edge";q=9;w=1, "api";q=5;w=60');
  assert.equal(r.headers.ratelimit, '"api";a=4;w=60');
  await app.close();

  const set = new Map();
  const reply = { getHeader: (n) => set.get(n), header: (n, v) => { set.set(n, v); return reply; } };
  await new Promise((resolve, reject) => gate.onRequest({ ip: '192.0.2.1' }, reply, (err) => (err ? reject(err) : resolve())));
  assert.deepEqual([...set], [['ratelimit-policy', '"api";q=5;w=60'], ['ratelimit', '"api";a=3;w=60']]);
});

test('draft-6 to draft-12 syntax, cost and continuous refill, parsed as structured fields', () => {
  const req = { headers: {}, socket: { remoteAddress: '198.51.100.4' } };
  const cases = [
    // [options, fields of the 1st, 2nd, 3rd request]
    [{ standardHeaders: 'draft-11' }, [
      [['RateLimit-Policy', '"p";q=4;w=8'], ['RateLimit', '"p";r=3;t=8']],
      [['RateLimit-Policy', '"p";q=4;w=8'], ['RateLimit', '"p";r=2;t=8']],
    ]],
    [{ cost: 2 }, [
      [['RateLimit-Policy', '"p";q=4;w=8'], ['RateLimit', '"p";a=2;w=8;c=2']],
      [['RateLimit-Policy', '"p";q=4;w=8'], ['RateLimit', '"p";a=0;w=8;c=2']],
      [['RateLimit-Policy', '"p";q=4;w=8'], ['RateLimit', '"p";a=0;w=8;c=2'], ['Retry-After', '8']],
    ]],
    // Tokens come back all the time: no window within which `a` holds.
    [{ slidingWindow: true, cost: (r) => Number(r.headers.cost) }, [
      [['RateLimit-Policy', '"p";q=4;w=8'], ['RateLimit', '"p";a=1;c=3']],
    ], { cost: '3' }],
    [{ standardHeaders: 'draft-8' }, [
      [['RateLimit-Policy', '"p";q=4;w=8'], ['RateLimit', '"p";r=3;t=8']],
    ]],
    [{ standardHeaders: false, legacyHeaders: false }, [[]]],
  ];
  // The drafts of express-rate-limit's users that name no policy.
  const unnamed = [
    ['draft-7', [['RateLimit-Policy', '4;w=8'], ['RateLimit', 'limit=4, remaining=3, reset=8']]],
    ['draft-6', [['RateLimit-Policy', '4;w=8'], ['RateLimit-Limit', '4'], ['RateLimit-Remaining', '3'], ['RateLimit-Reset', '8']]],
  ];
  for (const [standardHeaders, fields] of unnamed) {
    const gate = rateLimit(new RateWarden(), { name: 'p', maxTokens: 4, refillTimeMs: 8000, standardHeaders });
    assert.deepEqual(gate.headers(gate.decide(req)), fields, standardHeaders);
  }
  for (const [options, expected, headers = {}] of cases) {
    const gate = rateLimit(new RateWarden(), { name: 'p', maxTokens: 4, refillTimeMs: 8000, ...options });
    for (const fields of expected) {
      const got = gate.headers(gate.decide({ ...req, headers }));
      assert.deepEqual(got, fields, JSON.stringify(options));
      for (const [name, value] of got) {
        if (name !== 'Retry-After') assert.ok(parseList(value).length > 0);
        else assert.equal(typeof parseItem(value)[0], 'number');
      }
    }
  }
});

test('continuous refill: Retry-After is never earlier than the next tokens of the cost', () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 'c', maxTokens: 4, refillTimeMs: 4000, slidingWindow: true, cost: 2 });
  const req = { headers: {}, socket: { remoteAddress: '198.51.100.4' } };
  const d = [gate.decide(req), gate.decide(req), gate.decide(req)];
  assert.deepEqual(d.map((x) => x.allowed), [true, true, false]);
  // Two tokens at one a second.
  assert.ok(d[2].retryAfter >= 2, `Retry-After ${d[2].retryAfter}`);
  assert.deepEqual(members(gate.headers(d[2]).find(([n]) => n === 'RateLimit')[1]),
    [['c', { a: 0, c: 2 }]]);
});

test('a refusal that blocks: Retry-After and w count down the block, rounded up', async () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 'login', maxTokens: 1, refillTimeMs: 4000, blockDurationMs: 60_000 });
  await withServer('node:http', gate, async (port) => {
    const first = await get(port);
    const refused = await get(port);
    const during = await get(port);
    assert.equal(first.status, 200);
    assert.deepEqual([refused.status, refused.headers['retry-after'], members(refused.headers.ratelimit)],
      [429, '60', [['login', { a: 0, w: 60 }]]]);
    assert.equal(during.status, 429);
    const left = Number(during.headers['retry-after']);
    assert.ok(left >= 1 && left <= 60, `Retry-After during the block: ${left}`);
    assert.equal(gate.policy.getRateLimitInfo('127.0.0.1').blocked, true);
  });
});

test('a request whose connection is gone is refused, lists and all, and shares no limiter', async () => {
  const warden = new RateWarden();
  warden.addToBlacklist('127.0.0.1');
  let handled = 0;
  const decisions = [];
  const gate = rateLimit(warden, { maxTokens: 100, refillTimeMs: 60_000 });
  const server = http.createServer((req, res) => {
    req.socket.destroy();
    decisions.push(gate.decide(req));
    if (gate.admit(req, res)) handled++;
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    for (let i = 0; i < 3; i++) await get(server.address().port).catch(() => {});
  } finally {
    await new Promise((r) => server.close(r));
  }
  assert.deepEqual(decisions.map((d) => [d.allowed, d.reason]), Array(3).fill([false, 'unknown-address']));
  assert.deepEqual([handled, gate.size], [0, 0]);
});

test('Express behind a trusting proxy: forwarded addresses are parsed, forged ones refused', async () => {
  const warden = new RateWarden();
  warden.addToBlacklist('203.0.113.9');
  const gate = rateLimit(warden, { name: 'x', maxTokens: 2, refillTimeMs: 60_000 });
  const app = express();
  app.set('trust proxy', true);
  app.get('/', gate, (req, res) => res.send('ok'));
  const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
  const cases = [
    // [X-Forwarded-For, status]
    ['hello', 400],
    ['203.0.113.9.example', 400],
    [`${'1'.repeat(5000)}`, 400],
    ['::FFFF:cb00:7109', 403], // 203.0.113.9 in another spelling: still deny-listed
    ['::203.0.113.9', 403], // the IPv4-compatible spellings of it too
    ['0::cb00:7109', 403],
    ['2001:DB8:0:0:0:0:0:1', 200],
    ['2001:db8::2', 200],
    ['2001:0db8:0000:00ff::3', 429], // the same /56: a third request of one budget
  ];
  try {
    for (const [xff, status] of cases) {
      const r = await get(server.address().port, '/', { 'x-forwarded-for': xff });
      assert.equal(r.status, status, xff.slice(0, 40));
    }
  } finally {
    await new Promise((r) => server.close(r));
  }
  // Deny-listed requests decide without making a key: only the /56 is held.
  assert.deepEqual([gate.size, gate.policy.getTokens('2001:db8::/56')], [1, 0]);
});

test('client addresses and their keys are read from the parsed bits', () => {
  const cases = [
    // [socket address, canonical address, key]
    ['203.0.113.9', '203.0.113.9', '203.0.113.9'],
    ['::ffff:203.0.113.9', '203.0.113.9', '203.0.113.9'],
    ['::ffff:102:304', '1.2.3.4', '1.2.3.4'],
    ['0:0:0:0:0:FFFF:0102:0304', '1.2.3.4', '1.2.3.4'],
    // IPv4-compatible (::/96 but :: and ::1): the IPv4 address it carries
    ['::203.0.113.9', '203.0.113.9', '203.0.113.9'],
    ['::cb00:7109', '203.0.113.9', '203.0.113.9'],
    ['0:0:0:0:0:0:CB00:7109', '203.0.113.9', '203.0.113.9'],
    ['::2', '0.0.0.2', '0.0.0.2'],
    ['::0.0.0.1', '::1', '::/56'],
    ['::1:0', '0.1.0.0', '0.1.0.0'],
    ['::1:0:0', '::1:0:0', '::/56'], // ::/96 ends here: 0:0:0:0:0:1::/96 is IPv6
    ['::1', '::1', '::/56'],
    ['::', '::', '::/56'],
    ['2001:db8:ab:cdef:1:2:3:4', '2001:db8:ab:cdef:1:2:3:4', '2001:db8:ab:cd00::/56'],
    ['2001:DB8:AB:CD12::9', '2001:db8:ab:cd12::9', '2001:db8:ab:cd00::/56'],
    ['2001:db8:ab:ce00::1', '2001:db8:ab:ce00::1', '2001:db8:ab:ce00::/56'],
    ['1:0:0:2:0:0:0:3', '1:0:0:2::3', '1::/56'],
    ['fe80::1ff:fe23:4567:890a%eth0', 'fe80::1ff:fe23:4567:890a', 'fe80::/56'],
    ['64:ff9b::192.0.2.33', '64:ff9b::c000:221', '64:ff9b::/56'],
    ...['', '01.2.3.4', '1.2.3', '256.0.0.1', '1::2::3', '1:2:3:4:5:6:7:8:9', '12345::', '%eth0', ' 1.2.3.4', 'x'.repeat(100)]
      .map((a) => [a, null, null]),
    [undefined, null, null],
  ];
  for (const [address, canonical, key] of cases) {
    const req = { headers: {}, socket: { remoteAddress: address } };
    assert.deepEqual([clientAddress(req), normalizeAddress(address), addressKey(address)], [canonical, canonical, key],
      String(address));
  }
  assert.equal(clientAddress({ headers: {}, ip: '10.1.2.3', socket: { remoteAddress: '127.0.0.1' } }), '10.1.2.3');
  const gate = rateLimit(new RateWarden(), { maxTokens: 1, refillTimeMs: 60_000 });
  const neighbour = (a) => gate.decide({ headers: {}, socket: { remoteAddress: a } });
  assert.equal(neighbour('2001:db8:ab:cd01::1').allowed, true);
  assert.deepEqual([neighbour('2001:db8:ab:cdff::2').allowed, neighbour('2001:db8:ab:cdff::2').identifier],
    [false, '2001:db8:ab:cdff::2'], 'one /56, one budget; the lists see the address itself');
});

test('cost, skip and tiers', () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, {
    name: 't',
    maxTokens: (req) => (req.headers.plan === 'pro' ? 100 : 10),
    refillTimeMs: (req) => (req.headers.plan === 'pro' ? 1000 : 60_000),
    key: (req) => req.headers.user,
    identifier: () => '',
    cost: (req) => (req.headers.cost === undefined ? 1 : Number(req.headers.cost)),
    skip: (req) => req.headers.health === 'yes',
  });
  const d = (headers) => gate.decide({ headers });
  assert.deepEqual(d({ user: 'u', health: 'yes' }), { allowed: true, skipped: true });
  assert.equal(gate.size, 0, 'a skipped request makes no limiter');
  const cases = [
    // [headers, allowed, remaining, policy]
    [{ user: 'free' }, true, 9, '"t";q=10;w=60'],
    [{ user: 'free', cost: '9' }, true, 0, '"t";q=10;w=60'],
    [{ user: 'free', cost: '1' }, false, 0, '"t";q=10;w=60'],
    [{ user: 'pro', plan: 'pro', cost: '60' }, true, 40, '"t";q=100;w=1'],
    [{ user: 'pro', plan: 'pro', cost: '41' }, false, 40, '"t";q=100;w=1'],
    [{ user: 'pro', plan: 'pro', cost: '40' }, true, 0, '"t";q=100;w=1'],
  ];
  for (const [headers, allowed, remaining, policy] of cases) {
    const x = d(headers);
    assert.deepEqual([x.allowed, x.remaining, x.policy], [allowed, remaining, policy], JSON.stringify(headers));
  }
  for (const cost of ['0', '1.5', '-1', 'x']) {
    assert.throws(() => d({ user: 'free', cost }), /the cost function must return an integer of at least 1/, cost);
  }
  assert.throws(() => d({ health: 'no' }), /the key function must return a string/);
});

// The gate's per-request path is the policy's bare decision, writing numbers
// into an array: it must decide as the policy's tryRequestWithInfo does, and
// the address parsed for one request must never serve the next client.
test('the array path into the add-on decides as tryRequestWithInfo does', () => {
  const options = { name: 'p', maxTokens: 3, refillTimeMs: 60_000, blockDurationMs: 30_000, cost: (req) => Number(req.headers.cost || 1) };
  const gate = rateLimit(new RateWarden(), options);
  const policy = new RateWarden().policy('p', { maxTokens: 3, refillTimeMs: 60_000, blockDurationMs: 30_000, maxKeys: 100_000, penaltyDecayMs: 3_600_000 });
  const cases = [
    // [address, client key, cost]
    ['192.0.2.1', '192.0.2.1', 1], ['192.0.2.2', '192.0.2.2', 1], ['192.0.2.1', '192.0.2.1', 2],
    ['::ffff:192.0.2.2', '192.0.2.2', 1], ['192.0.2.1', '192.0.2.1', 1], ['2001:DB8::1', '2001:db8::/56', 1],
    ['192.0.2.2', '192.0.2.2', 5], ['2001:db8:0::2', '2001:db8::/56', 3],
  ];
  for (const [address, clientKey, cost] of cases) {
    const d = gate.decide({ headers: { cost: String(cost) }, socket: { remoteAddress: address } });
    const i = policy.tryRequestWithInfo(clientKey, d.identifier, cost);
    assert.deepEqual([d.allowed, d.limit, d.remaining, d.blocked, d.retryAfter ?? 0], [i.allowed, i.limit, i.remaining, i.blocked, i.retryAfter],
      `${address} cost ${cost}`);
    assert.equal(d.key, `p:${clientKey}`);
  }
  // The same sequence ends alike: 192.0.2.1 blocked, one /56 for both IPv6 addresses.
  const last = gate.decide({ headers: {}, socket: { remoteAddress: '192.0.2.1' } });
  assert.deepEqual([last.allowed, last.identifier, last.key, last.reason], [false, '192.0.2.1', 'p:192.0.2.1', 'blocked']);
  assert.equal(gate.decide({ headers: {}, socket: { remoteAddress: '2001:db8::9' } }).key, 'p:2001:db8::/56');
  gate.gate.warden[Symbol.for('ratewarden.close')]();
  assert.throws(() => gate.decide({ headers: {}, socket: { remoteAddress: '192.0.2.1' } }), /closed/);
});

test('options: unknown names and wrong types throw at once, naming the option', () => {
  const warden = new RateWarden();
  const base = { maxTokens: 10, refillTimeMs: 1000 };
  const cases = [
    // [options, message]
    [{ ...base, max: 5 }, /unknown option max/],
    [{ ...base, windowMs: 60000 }, /unknown option windowMs/],
    [{ maxTokens: 10 }, /option refillTimeMs is required/],
    [{ ...base, maxTokens: '10' }, /option maxTokens must be a number \(got the string "10"\)/],
    [{ ...base, refillTimeMs: 0 }, /option refillTimeMs must be an integer of at least 1/],
    [{ ...base, slidingWindow: 'yes' }, /option slidingWindow must be true or false/],
    [{ ...base, blockDurationMs: 1.5 }, /option blockDurationMs must be an integer/],
    [{ ...base, maxClients: 0 }, /option maxClients must be an integer of at least 1/],
    [{ ...base, penaltyDecayMs: -1 }, /option penaltyDecayMs must be an integer of at least 1/],
    [{ ...base, cost: 0 }, /option cost must be an integer of at least 1/],
    [{ ...base, skip: true }, /option skip must be a function \(got a boolean\)/],
    [{ ...base, key: 'x-api-key' }, /option key must be a function/],
    [{ ...base, standardHeaders: 'draft-9' }, /option standardHeaders must be 'draft-12', 'draft-11', 'draft-8', 'draft-7', 'draft-6', true/],
    [{ ...base, deniedStatus: 200 }, /option deniedStatus must be an integer of at least 400/],
    [{ ...base, name: 'caf\u00e9' }, /option name must be a string of 1 to 64 printable ASCII/],
    [{ ...base, distributedKey: 5 }, /option distributedKey must be a string \(a prefix\) or a function/],
    [null, /the options must be an object/],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => rateLimit(warden, options), message, JSON.stringify(options));
  }
  assert.throws(() => rateLimit({}, base), /the first argument must be a RateWarden/);
  assert.equal(rateLimit(warden, { ...base, standardHeaders: true }).gate.standardHeaders, 'draft-12');
});

test('reset is read on the monotonic clock that process.hrtime reads', () => {
  // A continuous limiter full to the brim refills to "now" on every query,
  // so reset - refillTimeMs is the add-on's own reading of its clock.
  const warden = new RateWarden();
  warden.createLimiter('clock', 5, 1000, true);
  const clocks = {
    'process.hrtime': () => Number(process.hrtime.bigint() / 1000000n),
    monotonicNow,
    'Date.now': () => Date.now(),
    'performance.timeOrigin + now': () => Math.floor(performance.timeOrigin + performance.now()),
  };
  for (const [name, read] of Object.entries(clocks)) {
    const before = read();
    const addon = warden.getRateLimitInfo('clock').reset - 1000;
    const after = read();
    // The add-on's clock is never behind CLOCK_MONOTONIC and at most 1 ms ahead.
    const agrees = before <= addon && addon <= after + 1;
    const expected = name === 'process.hrtime' || name === 'monotonicNow';
    assert.equal(agrees, expected, `${name}: ${before} <= ${addon} <= ${after}`);
  }
});

// The rules of rest, decay and eviction live in the core, which reads its own
// clock (the core's tests set it exactly); these run on short windows and
// wait well past them.
const at = (ip) => ({ headers: {}, socket: { remoteAddress: ip } });
const ipOf = (n) => `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a spray of one-time clients is reclaimed at the pace it came in', async () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 's', maxTokens: 10, refillTimeMs: 20 });
  const spray = 20_000;
  for (let n = 0; n < spray; n++) gate.decide(at(ipOf(n)));
  assert.ok(gate.size > 0);
  await sleep(100);
  // Light traffic from one client afterwards reclaims it all.
  let requests = 0;
  while (gate.size > 1 && requests < 40_000) {
    gate.decide(at('192.0.2.1'));
    requests++;
  }
  assert.ok(gate.size <= 1, `${gate.size} still held after ${requests} requests`);
  for (let n = 0; n < spray; n += 997) assert.equal(gate.policy.getTokens(ipOf(n)), 10, 'a forgotten client reads full');
});

test('the sweep keeps clients that are not at rest, by the core\'s account', async () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 'p', maxTokens: 2, refillTimeMs: 30, blockDurationMs: 2 * 3_600_000 });
  const long = rateLimit(warden, { name: 'q', maxTokens: 2, refillTimeMs: 3_600_000 });
  long.decide(at('192.0.2.9'));
  gate.decide(at('192.0.2.1')); // a token taken: not full again until the window ends
  for (let i = 0; i < 3; i++) gate.decide(at('192.0.2.2')); // blocked for two hours
  assert.deepEqual([long.sweep(), long.size], [0, 1], 'nothing is at rest within its window');
  await sleep(150);
  assert.deepEqual([gate.sweep(), gate.size], [1, 1], 'full again; the block still runs');
  assert.equal(gate.policy.getRateLimitInfo('192.0.2.2').blocked, true);
});

test('penalty points decay after penaltyDecayMs without a new penalty, so the client can leave', async () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 'd', maxTokens: 10, refillTimeMs: 20, maxPenalty: 4, penaltyDecayMs: 1000 });
  const never = rateLimit(warden, { name: 'e', maxTokens: 10, refillTimeMs: 20, maxPenalty: 4, penaltyDecayMs: Infinity });
  gate.decide(at('192.0.2.1'));
  gate.addPenalty('192.0.2.1', 2);
  never.addPenalty(at('192.0.2.1'), 2);
  assert.equal(gate.policy.getRateLimitInfo('192.0.2.1').limit, 5);
  await sleep(1500);
  assert.equal(gate.policy.getRateLimitInfo('192.0.2.1').limit, 10, 'decayed');
  gate.sweep();
  assert.equal(gate.size, 0, 'decayed, then swept as any other');
  never.sweep();
  assert.deepEqual([never.size, never.policy.getRateLimitInfo('192.0.2.1').limit], [1, 5], 'without decay, points stay');
});

test('maxClients: the longest-idle client in good standing is evicted first, a held one last', async () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, {
    name: 'm', maxTokens: 1, refillTimeMs: 3_600_000, blockDurationMs: 3_600_000, maxPenalty: 2, maxClients: 3,
  });
  // Held or not, a client whose one token is spent reads 0; an evicted one reads full.
  const live = () => ['1', '2', '3', '4', '5'].filter((n) => gate.policy.getTokens(`192.0.2.${n}`) === 0);
  gate.decide(at('192.0.2.1'));
  gate.addPenalty('192.0.2.1', 1); // held: penalised
  await sleep(5);
  gate.decide(at('192.0.2.2'));
  gate.decide(at('192.0.2.2')); // held: blocked
  await sleep(5);
  gate.decide(at('192.0.2.3'));
  await sleep(5);
  gate.decide(at('192.0.2.4'));
  assert.deepEqual([gate.size, live()], [3, ['1', '2', '4']], 'the client in good standing went first');
  await sleep(5);
  gate.decide(at('192.0.2.5'));
  assert.equal(gate.size, 3);
  assert.deepEqual(live(), ['1', '2', '5']);
  // New clients keep taking the one slot in good standing from each other.
  for (let i = 6; i < 12; i++) gate.decide(at(`192.0.2.${i}`));
  assert.deepEqual(live(), ['1', '2']);
  // Once every client is held, the longest idle goes, and eviction forgives:
  // the blocked client comes back with a fresh bucket.
  for (let i = 12; i < 15; i++) {
    await sleep(5);
    gate.decide(at(`192.0.2.${i}`));
    gate.decide(at(`192.0.2.${i}`));
  }
  assert.deepEqual([gate.size, live()], [3, []]);
  assert.equal(gate.decide(at('192.0.2.2')).allowed, true);
});
