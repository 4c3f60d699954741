'use strict';
// One server of the helper rows, in a process of its own: a framework with
// one rate limiter in front of a route that answers "ok", or none. The
// runner drives the load and asks for this process's CPU time over IPC.
//
//   node bench/http/server.js <express|fastify> <none|ratewarden|face|peer>
//
// `face` is ratewarden's stand-in for the peer (ratewarden/express-rate-limit,
// ratewarden/fastify-rate-limit) on the peer's own options.
const [framework, limiter] = process.argv.slice(2);
const WINDOW_MS = 3_600_000;
const PLENTY = 1e9;
// Clients by a header, so that one load generator can play many of them.
const clientOf = (req) => String(req.headers['x-client']);

async function expressServer() {
  const express = require('express');
  const app = express();
  if (limiter === 'ratewarden') {
    const { RateWarden } = require('../..');
    const { rateLimit } = require('../../lib/http');
    app.use(rateLimit(new RateWarden(), { name: 'api', maxTokens: PLENTY, refillTimeMs: WINDOW_MS, key: clientOf, maxClients: 2_000_000 }));
  } else if (limiter === 'peer' || limiter === 'face') {
    const { rateLimit } = require(limiter === 'peer' ? 'express-rate-limit' : '../../lib/compat/express-rate-limit');
    app.use(rateLimit({ windowMs: WINDOW_MS, limit: PLENTY, standardHeaders: 'draft-8', legacyHeaders: false, keyGenerator: clientOf, validate: false }));
  }
  app.get('/', (req, res) => res.send('ok'));
  return new Promise((resolve) => { const s = app.listen(0, '127.0.0.1', () => resolve(s.address().port)); });
}

async function fastifyServer() {
  const app = require('fastify')();
  if (limiter === 'ratewarden') {
    const { RateWarden } = require('../..');
    const { rateLimit } = require('../../lib/http');
    app.addHook('onRequest', rateLimit(new RateWarden(), { name: 'api', maxTokens: PLENTY, refillTimeMs: WINDOW_MS, key: clientOf, maxClients: 2_000_000 }).onRequest);
  } else if (limiter === 'peer' || limiter === 'face') {
    const plugin = require(limiter === 'peer' ? '@fastify/rate-limit' : '../../lib/compat/fastify-rate-limit');
    await app.register(plugin, { max: PLENTY, timeWindow: WINDOW_MS, keyGenerator: clientOf, cache: 2_000_000 });
  }
  app.get('/', async () => 'ok');
  await app.listen({ port: 0, host: '127.0.0.1' });
  return app.server.address().port;
}

(framework === 'express' ? expressServer() : fastifyServer()).then((port) => {
  process.on('message', (m) => {
    if (m === 'cpu') {
      const u = process.cpuUsage();
      process.send({ cpu: u.user + u.system });
    }
  });
  // The runner gone, the server goes too.
  process.on('disconnect', () => process.exit(0));
  process.on('SIGINT', () => process.exit(0));
  process.send({ port });
});
