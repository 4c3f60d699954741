'use strict';
// An HTTP server for the fleet rows: node:http or Fastify, limited by a
// fleet budget, by rate-limiter-flexible with ioredis, or not at all. Forked
// by http.js; answers "ready" with its port, and "delay" with the event-loop
// delay it saw since the last "reset".
const http = require('node:http');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const Redis = require('ioredis');

const [framework, limiter, redisPort] = process.argv.slice(2);
const root = path.join(__dirname, '..', '..');

function makeLimiter() {
  if (limiter === 'none') return async () => true;
  const client = new Redis(Number(redisPort), '127.0.0.1', { enableOfflineQueue: true });
  if (limiter === 'flexible') {
    const { RateLimiterRedis } = require('rate-limiter-flexible');
    const rl = new RateLimiterRedis({ storeClient: client, points: 1e9, duration: 60, keyPrefix: `bench${process.pid}` });
    return (key) => rl.consume(key).then(() => true, () => false);
  }
  const { RateWarden } = require(root);
  const { redisFleet } = require(path.join(root, 'lib', 'fleet'));
  const warden = new RateWarden({ fleet: redisFleet(client) });
  const created = new Set();
  return (key) => {
    if (!created.has(key)) {
      warden.createLimiter(key, 1e9, 60000, false, 0, 0, `bench:${process.pid}:${key}`);
      created.add(key);
    }
    // Synchronous from the lease; the async path only while it is empty.
    return warden.tryRequest(key) || warden.acquire(key);
  };
}

const allow = makeLimiter();
const keyOf = (req) => req.headers['x-client'] || 'anonymous';

async function listen() {
  if (framework === 'fastify') {
    const app = require('fastify')({ logger: false });
    app.addHook('onRequest', async (req, reply) => {
      if (!(await allow(keyOf(req)))) reply.code(429).send('slow down');
    });
    app.get('/', async () => 'ok');
    await app.listen({ port: 0, host: '127.0.0.1' });
    return app.server.address().port;
  }
  const server = http.createServer((req, res) => {
    const verdict = allow(keyOf(req));
    const answer = (ok) => {
      res.statusCode = ok ? 200 : 429;
      res.end(ok ? 'ok' : 'slow down');
    };
    if (verdict === true || verdict === false) answer(verdict);
    else verdict.then(answer);
  });
  server.keepAliveTimeout = 60000;
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server.address().port;
}

const delay = monitorEventLoopDelay({ resolution: 1 });
delay.enable();
listen().then((port) => {
  process.on('message', (m) => {
    if (m === 'reset') delay.reset();
    // The histogram holds whole intervals between samples: the delay is what
    // exceeds the 1 ms resolution.
    if (m === 'delay') process.send({ p99Ms: delay.percentile(99) / 1e6 - 1, meanMs: delay.mean / 1e6 - 1 });
  });
  process.send({ ready: port });
});
