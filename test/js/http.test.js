'use strict';
// The HTTP helper over real servers (node:http, Express, Fastify on
// 127.0.0.1): statuses, headers and bodies; its clock; its address keys; and
// its table staying as small as the set of active clients.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const express = require('express');
const { httpRequest } = require('../support/http_client.js');
const Fastify = require('fastify');
const { RateWarden } = require('../..');
const { rateLimit, clientAddress, addressKey, monotonicNow } = require('../../lib/http.js');

const get = (port, path = '/', headers = {}) => httpRequest(port, { path, headers });

// Each starts a server on 127.0.0.1 answering 200 "ok" behind the gate, and
// returns its port and a function that stops it.
const frameworks = {
  'node:http': async (gate) => {
    const server = http.createServer((req, res) => {
      if (!gate.admit(req, res)) return;
      res.end('ok');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return { port: server.address().port, stop: () => new Promise((r) => server.close(r)) };
  },
  express: async (gate) => {
    const app = express();
    app.use(gate);
    app.get('/', (req, res) => res.send('ok'));
    const server = await new Promise((r) => { const s = app.listen(0, '127.0.0.1', () => r(s)); });
    return { port: server.address().port, stop: () => new Promise((r) => server.close(r)) };
  },
  fastify: async (gate) => {
    const app = Fastify();
    app.addHook('onRequest', gate.onRequest);
    app.get('/', async () => 'ok');
    await app.listen({ port: 0, host: '127.0.0.1' });
    return { port: app.server.address().port, stop: () => app.close() };
  },
};

async function withServer(framework, gate, fn) {
  const srv = await frameworks[framework](gate);
  try {
    await fn(srv.port);
  } finally {
    await srv.stop();
  }
}

for (const framework of Object.keys(frameworks)) {
  test(`${framework}: admits the quota, then answers 429 with the standard fields`, async () => {
    const warden = new RateWarden();
    const gate = rateLimit(warden, { name: 'api', maxTokens: 2, refillTimeMs: 60_000, legacyHeaders: true });
    await withServer(framework, gate, async (port) => {
      const seen = [];
      for (let i = 0; i < 3; i++) seen.push(await get(port));
      assert.deepEqual(seen.map((r) => [r.status, r.headers.ratelimit, r.headers['retry-after']]), [
        [200, '"api";r=1;t=60', undefined],
        [200, '"api";r=0;t=60', undefined],
        [429, '"api";r=0;t=60', '60'],
      ]);
      for (const r of seen) {
        assert.equal(r.headers['ratelimit-policy'], '"api";q=2;w=60');
        assert.equal(r.headers['x-ratelimit-limit'], '2');
        const reset = Number(r.headers['x-ratelimit-reset']) - Date.now() / 1000;
        assert.ok(reset > 58 && reset <= 61, `X-RateLimit-Reset is Unix time 60 s ahead, got ${reset}`);
      }
      assert.deepEqual(seen.map((r) => r.headers['x-ratelimit-remaining']), ['1', '0', '0']);
      assert.deepEqual(seen.map((r) => r.body.startsWith('{') ? JSON.parse(r.body) : r.body),
        ['ok', 'ok', { error: 'Too many requests', retryAfter: 60 }]);
      assert.match(seen[2].headers['content-type'], /^application\/json/);
      assert.equal(warden.getTokens('api:127.0.0.1'), 0);
    });
  });

  test(`${framework}: a handler answers refusals, and the lists go by identifier`, async () => {
    const warden = new RateWarden();
    const gate = rateLimit(warden, {
      maxTokens: 1,
      refillTimeMs: 60_000,
      standardHeaders: false,
      key: (req) => String(req.headers['x-api-key']),
      identifier: (req) => String(req.headers['x-client'] || ''),
      handler: framework === 'fastify'
        ? (req, reply, d) => reply.code(403).send(`denied:${d.reason}:${d.retryAfter}`)
        : (req, res, d) => { res.statusCode = 403; res.end(`denied:${d.reason}:${d.retryAfter}`); },
    });
    warden.addToWhitelist('friend');
    warden.addToBlacklist('foe');
    await withServer(framework, gate, async (port) => {
      const cases = [
        // [api key, client, status, body]
        ['a', '', 200, 'ok'],
        ['a', '', 403, 'denied:limited:60'],
        ['a', 'friend', 200, 'ok'],
        ['b', '', 200, 'ok'],
        ['c', 'foe', 403, 'denied:blacklisted:60'],
      ];
      for (const [key, client, status, body] of cases) {
        const r = await get(port, '/', { 'x-api-key': key, 'x-client': client });
        assert.deepEqual([r.status, r.body], [status, body], `${key}/${client}`);
        assert.equal(r.headers.ratelimit, undefined);
        assert.equal(r.headers['retry-after'], status === 200 ? undefined : '60');
      }
      assert.deepEqual(['a', 'b', 'c'].map((k) => warden.getTokens(`default:${k}`)), [0, 0, 1]);
    });
  });
}

test('a refusal that blocks: Retry-After counts down the block, rounded up', async () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 'login', maxTokens: 1, refillTimeMs: 1000, blockDurationMs: 5000 });
  await withServer('node:http', gate, async (port) => {
    const first = await get(port);
    const refused = await get(port);
    const during = await get(port);
    assert.equal(first.status, 200);
    assert.deepEqual([refused.status, refused.headers['retry-after'], refused.headers.ratelimit],
      [429, '5', '"login";r=0;t=5']);
    assert.equal(during.status, 429);
    const left = Number(during.headers['retry-after']);
    assert.ok(left >= 1 && left <= 5, `Retry-After during the block: ${left}`);
    assert.equal(warden.getRateLimitInfo('login:127.0.0.1').blocked, true);
  });
});

test('continuous refill: Retry-After is the wait for the next token, t the whole window', () => {
  const warden = new RateWarden();
  const gate = rateLimit(warden, { name: 'c', maxTokens: 2, refillTimeMs: 4000, slidingWindow: true });
  const req = { headers: {}, socket: { remoteAddress: '198.51.100.4' } };
  const d = [gate.decide(req), gate.decide(req), gate.decide(req)];
  assert.deepEqual(d.map((x) => x.allowed), [true, true, false]);
  assert.equal(d[2].retryAfter, 2);
  assert.deepEqual(gate.headers(d[2]), [
    ['RateLimit-Policy', '"c";q=2;w=4'],
    ['RateLimit', '"c";r=0;t=4'],
    ['Retry-After', '2'],
  ]);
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
    const agrees = before <= addon && addon <= after;
    const expected = name === 'process.hrtime' || name === 'monotonicNow';
    assert.equal(agrees, expected, `${name}: ${before} <= ${addon} <= ${after}`);
  }
});

test('client addresses and their keys', () => {
  const cases = [
    // [request, address, key]
    [{ headers: {}, socket: { remoteAddress: '203.0.113.9' } }, '203.0.113.9', '203.0.113.9'],
    [{ headers: {}, socket: { remoteAddress: '::ffff:203.0.113.9' } }, '203.0.113.9', '203.0.113.9'],
    [{ headers: {}, ip: '10.1.2.3', socket: { remoteAddress: '127.0.0.1' } }, '10.1.2.3', '10.1.2.3'],
    [{ headers: {}, socket: { remoteAddress: '2001:db8:ab:cdef:1:2:3:4' } }, '2001:db8:ab:cdef:1:2:3:4', '2001:db8:ab:cd00::/56'],
    [{ headers: {}, socket: { remoteAddress: '2001:db8:ab:cd12::9' } }, '2001:db8:ab:cd12::9', '2001:db8:ab:cd00::/56'],
    [{ headers: {}, socket: { remoteAddress: '2001:db8:ab:ce00::1' } }, '2001:db8:ab:ce00::1', '2001:db8:ab:ce00::/56'],
    [{ headers: {}, socket: { remoteAddress: '::1' } }, '::1', '0:0:0:0::/56'],
    [{ headers: {}, socket: { remoteAddress: 'fe80::1ff:fe23:4567:890a%eth0' } }, 'fe80::1ff:fe23:4567:890a%eth0', 'fe80:0:0:0::/56'],
    [{ headers: {}, socket: { remoteAddress: '64:ff9b::192.0.2.33' } }, '64:ff9b::192.0.2.33', '64:ff9b:0:0::/56'],
    [{ headers: {}, socket: {} }, '', ''],
  ];
  for (const [req, address, key] of cases) {
    assert.equal(clientAddress(req), address);
    assert.equal(addressKey(clientAddress(req)), key, address);
  }
  const warden = new RateWarden();
  const gate = rateLimit(warden, { maxTokens: 1, refillTimeMs: 60_000 });
  const neighbour = (a) => gate.decide({ headers: {}, socket: { remoteAddress: a } });
  assert.equal(neighbour('2001:db8:ab:cd01::1').allowed, true);
  assert.equal(neighbour('2001:db8:ab:cdff::2').allowed, false, 'one /56, one budget');
  assert.equal(neighbour('2001:db8:ab:cdff::2').identifier, '2001:db8:ab:cdff::2');
});

test('a long run of one-time clients keeps the table to the active ones', async () => {
  const warden = new RateWarden();
  const policy = { name: 'p', maxTokens: 10, refillTimeMs: 50, blockDurationMs: 100, maxPenalty: 4 };
  const gate = rateLimit(warden, policy);
  const idleMs = 100;
  const req = (ip) => ({ headers: {}, socket: { remoteAddress: ip } });

  // A client with penalty points and a blocked client, both left idle.
  gate.decide(req('192.0.2.1'));
  gate.addPenalty('192.0.2.1', 2);
  const blockedUntil = monotonicNow() + 100;
  for (let i = 0; i <= 10; i++) gate.decide(req('192.0.2.2'));
  assert.equal(warden.getRateLimitInfo('p:192.0.2.2').blocked, true);

  const batches = [];
  const batch = 50;
  let maxExcess = -Infinity;
  for (let b = 0; b < 240; b++) {
    for (let i = 0; i < batch; i++) {
      const n = b * batch + i;
      assert.equal(gate.decide(req(`10.${n >> 16}.${(n >> 8) & 255}.${n & 255}`)).allowed, true);
    }
    const now = monotonicNow();
    batches.push(now);
    if (now < blockedUntil) {
      assert.equal(warden.getRateLimitInfo('p:192.0.2.2').blocked, true, 'a running block is kept');
    }
    const active = batches.filter((t) => now - t < idleMs).length * batch;
    maxExcess = Math.max(maxExcess, gate.size - active - 1);
    await new Promise((r) => setTimeout(r, 5));
  }
  // At most one batch beyond the clients seen within the idle time (plus
  // the penalised one, which stays).
  assert.ok(maxExcess <= batch, `table exceeded the active clients by ${maxExcess}`);

  await new Promise((r) => setTimeout(r, idleMs + 20));
  gate.sweep();
  assert.equal(gate.size, 1);
  let live = 0;
  for (let n = 0; n < 240 * batch; n++) {
    if (warden.getTokens(`p:10.${n >> 16}.${(n >> 8) & 255}.${n & 255}`) !== -1) live++;
  }
  assert.equal(live, 0);
  assert.equal(warden.getTokens('p:192.0.2.2'), -1, 'the block had ended: removed');
  assert.equal(warden.getCurrentLimit('p:192.0.2.1'), 5, 'penalty points survive every sweep');

  // Once its points are gone, the penalised client goes the same way.
  gate.removePenalty('192.0.2.1', 2);
  gate.sweep();
  assert.deepEqual([gate.size, warden.getTokens('p:192.0.2.1')], [0, -1]);
});
