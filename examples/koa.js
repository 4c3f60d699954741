'use strict';
// A Koa app limited by ratewarden/http: 10 tokens a minute per API key (or
// per address without one), where a report costs 5; a revoked key is on the
// deny-list and gets 403.
//
//   node examples/koa.js            (PORT=8080 node examples/koa.js)
//   curl -i http://127.0.0.1:3000/report
//   curl -i -H 'X-Api-Key: revoked-key' http://127.0.0.1:3000/
const Koa = require('koa');
const { RateWarden } = require('ratewarden');
const { rateLimit, clientAddress } = require('ratewarden/http');

const warden = new RateWarden();
warden.addToBlacklist('revoked-key');

// The Koa face hands these functions the context. null (no key and no
// address that parses) refuses the request rather than pooling such clients.
const client = (ctx) => ctx.get('x-api-key') || clientAddress(ctx);
const limit = rateLimit(warden, {
  name: 'api',
  maxTokens: 10,
  refillTimeMs: 60_000,
  key: client,
  identifier: client,
  cost: (ctx) => (ctx.path === '/report' ? 5 : 1),
});

const app = new Koa();
app.use(limit.koa);
app.use((ctx) => {
  ctx.body = ctx.path === '/report' ? { report: 'expensive' } : { hello: ctx.ip };
});

const server = app.listen(Number(process.env.PORT ?? 3000), '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}`);
});
