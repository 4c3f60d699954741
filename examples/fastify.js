'use strict';
// A Fastify app limited by ratewarden/http as an onRequest hook: 5 requests
// per client address every 10 seconds, in whole windows, with the older
// X-RateLimit-* headers as well as the standard ones. /health is exempt.
//
//   node examples/fastify.js            (PORT=8080 node examples/fastify.js)
//   curl -i http://127.0.0.1:3000/
const Fastify = require('fastify');
const { RateWarden } = require('ratewarden');
const { rateLimit } = require('ratewarden/http');

const warden = new RateWarden();
const limit = rateLimit(warden, {
  name: 'api',
  maxTokens: 5,
  refillTimeMs: 10_000,
  legacyHeaders: true,
  skip: (request) => request.url === '/health',
});

const app = Fastify();
app.addHook('onRequest', limit.onRequest);
app.get('/', async (request) => ({ hello: request.ip }));
app.get('/health', async () => ({ ok: true, stats: warden.getStats() }));

app.listen({ port: Number(process.env.PORT ?? 3000), host: '127.0.0.1' }).then(() => {
  console.log(`listening on http://127.0.0.1:${app.server.address().port}`);
}, (err) => {
  console.error(err.message);
  process.exit(1);
});
