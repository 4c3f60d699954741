'use strict';
// ratewarden/http with request functions that return promises, a skip
// function's results, a gate without a RateWarden of its own, and two gates
// of one name on one RateWarden.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const express = require('express');
const Fastify = require('fastify');
const Koa = require('koa');
const { httpRequest } = require('../support/http_client.js');
const { RateWarden } = require('../..');
const { rateLimit } = require('../../lib/http.js');

const req = (headers = {}, address = '198.51.100.4') => ({ headers, socket: { remoteAddress: address } });
const later = (v) => new Promise((resolve) => setImmediate(() => resolve(v)));

test('skip: true skips, false and undefined do not, a promise is awaited, any other value fails the request', async () => {
  const cases = [
    // [skip result, the decision: 'skipped', 'counted' or an error]
    [true, 'skipped'], [false, 'counted'], [undefined, 'counted'],
    [later(true), 'skipped'], [later(false), 'counted'], [Promise.resolve(undefined), 'counted'],
    ['yes', /the skip function must return true, false or undefined/], [1, /the skip function must return true/],
    [{}, /the skip function must return true/], [later('no'), /the skip function must return true/],
    [null, /the skip function must return true/],
  ];
  for (const [result, expected] of cases) {
    const gate = rateLimit(new RateWarden(), { maxTokens: 5, refillTimeMs: 60_000, skip: () => result });
    const label = String(result instanceof Promise ? 'a promise' : result);
    let d;
    try {
      d = await gate.decide(req());
    } catch (err) {
      assert.ok(expected instanceof RegExp, `${label}: ${err.message}`);
      assert.match(err.message, expected, label);
      continue;
    }
    assert.ok(!(expected instanceof RegExp), `${label} should fail`);
    assert.equal(d.skipped === true ? 'skipped' : 'counted', expected, label);
    assert.equal(gate.policy.getTokens('198.51.100.4'), expected === 'skipped' ? 5 : 4, label);
  }
});

test('key, identifier, cost, maxTokens and refillTimeMs may return promises; the synchronous path makes none', async () => {
  const warden = new RateWarden();
  warden.addToBlacklist('banned');
  const gate = rateLimit(warden, {
    name: 'p',
    key: async (r) => r.headers.user,
    identifier: (r) => later(r.headers.user === 'mallory' ? 'banned' : ''),
    cost: async (r) => Number(r.headers.cost ?? 1),
    maxTokens: async (r) => (r.headers.plan === 'pro' ? 10 : 3),
    refillTimeMs: () => later(60_000),
  });
  const d = gate.decide(req({ user: 'u', cost: '2' }));
  assert.ok(d instanceof Promise);
  const cases = [
    // [headers, allowed, remaining or reason]
    [{ user: 'u', cost: '2' }, false, 1], // 1 of 3 left after the first
    [{ user: 'pro', plan: 'pro', cost: '4' }, true, 6],
    [{ user: 'mallory' }, false, 'blacklisted'],
    [{ user: 'u', cost: '0' }, /the cost function must return an integer of at least 1/],
  ];
  assert.deepEqual([(await d).allowed, (await d).remaining, (await d).policy], [true, 1, '"p";q=3;w=60']);
  for (const [headers, allowed, detail] of cases) {
    if (allowed instanceof RegExp) {
      await assert.rejects(gate.decide(req(headers)), allowed);
      continue;
    }
    const x = await gate.decide(req(headers));
    assert.deepEqual([x.allowed, typeof detail === 'string' ? x.reason : x.remaining], [allowed, detail], JSON.stringify(headers));
  }
  assert.deepEqual([(await gate.decide(req({ user: 'u' }))).remaining, gate.size], [0, 2], 'u and pro held: a deny-listed request makes no key');
  // All synchronous: a decision, not a promise.
  const sync = rateLimit(new RateWarden(), { maxTokens: 2, refillTimeMs: 1000, key: (r) => r.headers.user, skip: () => false, cost: () => 1 });
  const plain = sync.decide(req({ user: 'x' }));
  assert.equal(typeof plain.then, 'undefined');
  assert.equal(plain.allowed, true);
});

// Each serves GET / behind the gate and answers 200 "ok", 429, or the error's status.
const servers = {
  express: async (gate) => {
    const app = express();
    app.get('/', gate, (r, res) => res.send('ok'));
    app.use((err, r, res, next) => res.status(500).send(`error: ${err.message}`)); // eslint-disable-line no-unused-vars
    const s = await new Promise((resolve) => { const x = app.listen(0, '127.0.0.1', () => resolve(x)); });
    return { port: s.address().port, stop: () => new Promise((r) => s.close(r)) };
  },
  fastify: async (gate) => {
    const app = Fastify();
    app.addHook('onRequest', gate.onRequest);
    app.setErrorHandler((err, r, reply) => { reply.code(500).send(`error: ${err.message}`); });
    app.get('/', async () => 'ok');
    await app.listen({ port: 0, host: '127.0.0.1' });
    return { port: app.server.address().port, stop: () => app.close() };
  },
  koa: async (gate) => {
    const app = new Koa();
    app.silent = true;
    app.use(async (ctx, next) => {
      try { await next(); } catch (err) { ctx.status = 500; ctx.body = `error: ${err.message}`; }
    });
    app.use(gate.koa);
    app.use((ctx) => { ctx.body = 'ok'; });
    const s = await new Promise((resolve) => { const x = app.listen(0, '127.0.0.1', () => resolve(x)); });
    return { port: s.address().port, stop: () => new Promise((r) => s.close(r)) };
  },
  'node:http admitAsync': async (gate) => {
    const s = http.createServer(async (r, res) => { if (await gate.admitAsync(r, res)) res.end('ok'); });
    await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
    return { port: s.address().port, stop: () => new Promise((r) => s.close(r)) };
  },
};

for (const [name, serve] of Object.entries(servers)) {
  test(`${name}: async request functions are awaited, and an async skip of false still limits`, async () => {
    const gate = rateLimit(new RateWarden(), {
      maxTokens: 1, refillTimeMs: 60_000, key: async (r) => r.headers['x-user'] ?? 'anon', skip: async () => false,
    });
    const srv = await serve(gate);
    try {
      const got = [];
      for (const user of ['a', 'a', 'b']) got.push((await httpRequest(srv.port, { headers: { 'x-user': user } })).status);
      assert.deepEqual(got, [200, 429, 200]);
    } finally {
      await srv.stop();
    }
  });
}

test('node:http admit cannot wait: a promise from a request function fails the request', async () => {
  const gate = rateLimit(new RateWarden(), { maxTokens: 5, refillTimeMs: 60_000, skip: async () => true });
  const seen = [];
  const s = http.createServer((r, res) => { if (gate.admit(r, res)) res.end('ok'); });
  const quiet = rateLimit(new RateWarden(), {
    maxTokens: 5, refillTimeMs: 60_000, key: async () => 'k', onError: (err, r, res) => { seen.push(err.message); res.statusCode = 503; res.end(); },
  });
  const t = http.createServer((r, res) => { if (quiet.admit(r, res)) res.end('ok'); });
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  await new Promise((resolve) => t.listen(0, '127.0.0.1', resolve));
  try {
    const r = await httpRequest(s.address().port);
    assert.deepEqual([r.status, r.body], [500, '{"error":"Internal Server Error"}']);
    assert.equal((await httpRequest(t.address().port)).status, 503);
    assert.match(seen[0], /returned a promise: use admitAsync/);
  } finally {
    await new Promise((resolve) => s.close(resolve));
    await new Promise((resolve) => t.close(resolve));
  }
});

test('rateLimit(options) without a warden counts in a private in-process one', () => {
  const a = rateLimit({ maxTokens: 1, refillTimeMs: 60_000 });
  const b = rateLimit({ maxTokens: 1, refillTimeMs: 60_000 });
  assert.deepEqual([a.decide(req()).allowed, a.decide(req()).allowed, b.decide(req()).allowed], [true, false, true],
    'each gate has a warden of its own');
  assert.throws(() => rateLimit({ maxTokens: 1 }), /option refillTimeMs is required/);
  assert.throws(() => rateLimit({}, { maxTokens: 1, refillTimeMs: 1 }), /the first argument must be a RateWarden/);
});

test('two gates of one name on one warden: other settings throw at setup; the same settings share the clients', () => {
  const warden = new RateWarden();
  const strict = rateLimit(warden, { name: 'api', maxTokens: 2, refillTimeMs: 60_000 });
  assert.throws(() => rateLimit(warden, { name: 'api', maxTokens: 100, refillTimeMs: 60_000 }), /defined already with other settings/);
  assert.throws(() => rateLimit(warden, { maxTokens: 2, refillTimeMs: 60_000, name: 'api', blockDurationMs: 1000 }), /other settings/);
  const twin = rateLimit(warden, { name: 'api', maxTokens: 2, refillTimeMs: 60_000 });
  const got = [strict.decide(req()), twin.decide(req()), strict.decide(req())].map((d) => d.allowed);
  assert.deepEqual(got, [true, true, false], 'one budget of 2, not 2 each');
});
