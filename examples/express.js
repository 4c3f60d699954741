'use strict';
// An Express app with two policies of ratewarden/http:
//   every route: 5 requests per client address every 10 seconds, refilled continuously;
//   POST /login: 3 attempts a minute, blocked for 5 minutes past that, and a
//   failed password costs a penalty point that lowers the quota.
//
//   node examples/express.js            (PORT=8080 node examples/express.js)
//   curl -i http://127.0.0.1:3000/
//   curl -i -X POST 'http://127.0.0.1:3000/login?password=wrong'
const express = require('express');
const { RateWarden } = require('ratewarden');
const { rateLimit } = require('ratewarden/http');

const warden = new RateWarden();
const app = express();
// Behind a reverse proxy on this machine, take the client address from
// X-Forwarded-For; the helper keys by req.ip, which honours this setting.
app.set('trust proxy', 'loopback');

app.use(rateLimit(warden, { name: 'api', maxTokens: 5, refillTimeMs: 10_000, slidingWindow: true }));

const login = rateLimit(warden, {
  name: 'login',
  maxTokens: 3,
  refillTimeMs: 60_000,
  blockDurationMs: 5 * 60_000,
  maxPenalty: 3,
  handler: (req, res, d) => {
    res.status(429).json({ error: d.blocked ? 'Too many attempts: try again later' : 'Slow down', retryAfter: d.retryAfter });
  },
});

app.get('/', (req, res) => {
  res.json({ hello: req.ip });
});

app.post('/login', login, (req, res) => {
  if (req.query.password === 'open sesame') {
    login.removePenalty(req, 3);
    res.json({ welcome: true });
  } else {
    login.addPenalty(req, 1);
    res.status(401).json({ welcome: false });
  }
});

const port = Number(process.env.PORT ?? 3000);
const server = app.listen(port, '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}`);
});
