'use strict';
// The HTTP helper on a fleet: admit() decides from the lease, admitAsync()
// and the framework faces wait for an empty lease, and the fields report the
// fleet bucket.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const Redis = require('ioredis');
const express = require('express');
const Fastify = require('fastify');
const { startRedis } = require('../support/servers');
const { httpRequest } = require('../support/http_client');
const { RateWarden } = require('../..');
const { redisFleet } = require('../../lib/fleet');
const { rateLimit } = require('../../lib/http');

let redis;
let io;
test.before(async () => {
  redis = await startRedis();
  io = new Redis(redis.port, '127.0.0.1');
});
test.after(async () => {
  io.disconnect();
  await redis.cleanup();
});

let unique = 0;
const policy = () => ({ name: `fleet${++unique}`, maxTokens: 3, refillTimeMs: 3600000, distributedKey: `web${unique}:`, key: () => 'client' });

async function serve(handler) {
  const server = http.createServer(handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, stop: () => new Promise((r) => server.close(r)) };
}

test('admit() refuses while the first lease is on its way; admitAsync() waits for it', async () => {
  const warden = new RateWarden({ fleet: redisFleet(io) });
  const gate = rateLimit(warden, policy());
  assert.equal(gate.gate.fleet, true);
  const sync = await serve((req, res) => { if (gate.admit(req, res)) res.end('ok'); });
  const waits = await serve(async (req, res) => { if (await gate.admitAsync(req, res)) res.end('ok'); });
  try {
    assert.equal((await httpRequest(sync.port, { path: '/' })).status, 429);
    const answers = [];
    for (let i = 0; i < 4; i++) answers.push(await httpRequest(waits.port, { path: '/' }));
    // Three of the fleet's budget of three, whichever lease they came from.
    assert.deepEqual(answers.map((a) => a.status), [200, 200, 200, 429]);
    // The fleet is empty until its window ends, an hour after its first use.
    const retry = Number(answers[3].headers['retry-after']);
    assert.ok(retry > 3500 && retry <= 3600, `Retry-After: ${answers[3].headers['retry-after']}`);
  } finally {
    await sync.stop();
    await waits.stop();
    await warden.close();
  }
});

test('Express and Fastify on a fleet take the waiting path, and the fields report the fleet bucket', async () => {
  for (const framework of ['express', 'fastify']) {
    const warden = new RateWarden({ fleet: redisFleet(io) });
    const gate = rateLimit(warden, policy());
    let server;
    if (framework === 'express') {
      const app = express();
      app.use(gate);
      app.get('/', (req, res) => res.send('ok'));
      server = await serve(app);
    } else {
      const app = Fastify();
      app.addHook('onRequest', gate.onRequest);
      app.get('/', async () => 'ok');
      await app.listen({ port: 0, host: '127.0.0.1' });
      server = { port: app.server.address().port, stop: () => app.close() };
    }
    try {
      const first = await httpRequest(server.port, { path: '/' });
      assert.equal(first.status, 200, framework);
      // The store's answer plus the lease on hand: two left of the fleet's three.
      assert.match(first.headers.ratelimit, /;a=2;/, framework);
      const rest = [];
      for (let i = 0; i < 3; i++) rest.push((await httpRequest(server.port, { path: '/' })).status);
      assert.deepEqual(rest, [200, 200, 429], framework);
    } finally {
      await server.stop();
      await warden.close();
    }
  }
});
