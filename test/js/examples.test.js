'use strict';
// Every example, run the way the README tells a user to run it; the Redis
// and NATS ones against servers started here on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { startRedis, startNats, redisCli } = require('../support/servers.js');
const { httpRequest } = require('../support/http_client.js');

const root = path.join(__dirname, '..', '..');

// Starts `node examples/<name>` and collects its output; stop() ends it by
// its own pid and waits for it.
function run(name, env = {}) {
  const child = spawn(process.execPath, [path.join('examples', name)], {
    cwd: root, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const p = { child, out: '', err: '' };
  child.stdout.on('data', (d) => { p.out += d; });
  child.stderr.on('data', (d) => { p.err += d; });
  p.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  p.waitFor = async (re, ms = 20000) => {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      const m = p.out.match(re);
      if (m) return m;
      if (child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`${name}: no ${re} in ${JSON.stringify(p.out)} ${p.err}`);
  };
  p.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
    return p.exited;
  };
  return p;
}

const request = (port, method, urlPath) => httpRequest(port, { method, path: urlPath });

test('npm run demo charts both limiters second by second, plain when piped', async () => {
  const demo = run('demo.js');
  const { code } = await demo.exited;
  assert.equal(code, 0, demo.err);
  const out = demo.out;
  assert.doesNotMatch(out, /\x1b\[/, 'no colour codes when stdout is not a terminal');
  for (let s = 1; s <= 8; s++) assert.match(out, new RegExp(`^ +${s}s  whole window [●○✕]{10} `, 'm'));
  assert.equal(out.match(/^ +continuous {3}[●○✕]{10} /gm).length, 8);
  assert.match(out, /whole window .*limit 3 /, 'the penalty lowers the ceiling');
  assert.match(out, /continuous .*✕.*blocked/, 'a block is shown');
  assert.match(out, /getStats\(\): 160 requests, \d+ admitted, \d+ refused, [1-9]\d* admitted under penalty/);
});

test('examples/policy.js: keys made on first use, a refund and a block, a spray forgotten', async () => {
  const p = run('policy.js');
  const { code } = await p.exited;
  assert.equal(code, 0, p.err);
  assert.match(p.out, /^alice: signed in\nalice: signed in\n/m, 'a refunded success costs nothing');
  assert.match(p.out, /mallory: wrong password, 0 attempts left\nmallory: refused, retry in 300 s/);
  assert.match(p.out, /eve's ceiling: 3 of 5/);
  assert.match(p.out, /a user never seen reads full: 5 tokens/);
  assert.match(p.out, /requests later: 1 held/);
});

test('examples/express.js: the login policy blocks, the api policy refills continuously', async (t) => {
  const app = run('express.js', { PORT: '0' });
  t.after(() => app.stop());
  const port = Number((await app.waitFor(/listening on http:\/\/127\.0\.0\.1:(\d+)/))[1]);
  const logins = [];
  for (let i = 0; i < 4; i++) logins.push(await request(port, 'POST', '/login?password=wrong'));
  assert.deepEqual(logins.map((r) => r.status), [401, 401, 401, 429]);
  assert.deepEqual(JSON.parse(logins[3].body), { error: 'Too many attempts: try again later', retryAfter: 300 });
  assert.equal(logins[3].headers['retry-after'], '300');
  // Both gates of the route, each a member of the same fields.
  assert.equal(logins[0].headers['ratelimit-policy'], '"api";q=5;w=10, "login";q=3;w=60');
  assert.equal(logins[0].headers.ratelimit, '"api";a=4, "login";a=2;w=60');
  const gets = [await request(port, 'GET', '/'), await request(port, 'GET', '/')];
  assert.deepEqual(gets.map((r) => r.status), [200, 429]);
  assert.equal(gets[0].headers.ratelimit, '"api";a=0');
  assert.ok(['1', '2'].includes(gets[1].headers['retry-after']), 'a token comes back every 2 s');
});

test('examples/fastify.js: five per window with the older headers too, /health exempt', async (t) => {
  const app = run('fastify.js', { PORT: '0' });
  t.after(() => app.stop());
  const port = Number((await app.waitFor(/listening on http:\/\/127\.0\.0\.1:(\d+)/))[1]);
  const seen = [];
  for (let i = 0; i < 6; i++) seen.push(await request(port, 'GET', '/'));
  assert.deepEqual(seen.map((r) => [r.status, r.headers['x-ratelimit-remaining']]),
    [[200, '4'], [200, '3'], [200, '2'], [200, '1'], [200, '0'], [429, '0']]);
  assert.deepEqual(JSON.parse(seen[0].body), { hello: '127.0.0.1' });
  const health = await request(port, 'GET', '/health');
  assert.equal(health.status, 200);
  assert.equal(health.headers.ratelimit, undefined);
  assert.equal(JSON.parse(health.body).stats.totalRequests, 6);
});

test('examples/koa.js: a cost per route, and deny-listed clients refused with 403', async (t) => {
  const app = run('koa.js', { PORT: '0' });
  t.after(() => app.stop());
  const port = Number((await app.waitFor(/listening on http:\/\/127\.0\.0\.1:(\d+)/))[1]);
  const seen = [];
  for (const p of ['/', '/report', '/report', '/']) seen.push(await request(port, 'GET', p));
  assert.deepEqual(seen.map((r) => [r.status, r.headers.ratelimit]), [
    [200, '"api";a=9;w=60'],
    [200, '"api";a=4;w=60;c=5'],
    [429, '"api";a=4;w=60;c=5'],
    [200, '"api";a=3;w=60'],
  ]);
  const denied = await httpRequest(port, { path: '/', headers: { 'x-api-key': 'revoked-key' } });
  assert.deepEqual([denied.status, denied.headers.ratelimit, JSON.parse(denied.body)], [403, undefined, { error: 'Forbidden' }]);
});

test('examples/shared-budget-redis.js: cluster workers share one budget per client', async (t) => {
  const redis = await startRedis();
  t.after(() => redis.cleanup());
  const app = run('shared-budget-redis.js', {
    PORT: '0', REDIS_PORT: String(redis.port), WORKERS: '3', BUDGET: 'example-test:',
  });
  t.after(() => app.stop());
  const port = Number((await app.waitFor(/3 workers listening on http:\/\/127\.0\.0\.1:(\d+)/))[1]);
  const seen = [];
  for (let i = 0; i < 25; i++) seen.push(await request(port, 'GET', '/'));
  const served = seen.filter((r) => r.status === 200);
  assert.equal(served.length, 10, 'ten in all, not ten per worker');
  assert.equal(seen.filter((r) => r.status === 429).length, 15);
  const pids = new Set(served.map((r) => r.body.match(/worker (\d+)/)[1]));
  assert.ok(pids.size >= 2, `requests reached ${pids.size} worker(s)`);
  assert.equal(redisCli(redis.port, 'GET', 'rl:example-test:127.0.0.1'), '0');
  assert.deepEqual(await app.stop(), { code: 0, signal: null });
});

test('examples/fleet-budget.js: four processes on one fleet budget run exactly the budget', async (t) => {
  const redis = await startRedis();
  t.after(() => redis.cleanup());
  const app = run('fleet-budget.js', { REDIS_PORT: String(redis.port), PROCESSES: '4' });
  const { code } = await app.exited;
  assert.equal(code, 0, app.err);
  assert.match(app.out, /^4 processes ran 100 jobs of a budget of 100$/m);
  assert.equal(app.out.match(/^process \d+ ran \d+ jobs$/gm).length, 4);
});

test('examples/nats.js: two instances share one budget through a JetStream bucket', async (t) => {
  const nats = await startNats();
  t.after(() => nats.cleanup());
  const app = run('nats.js', { NATS_URL: `nats://127.0.0.1:${nats.port}` });
  const { code } = await app.exited;
  assert.equal(code, 0, app.err);
  assert.match(app.out, /^5 of 12 requests admitted between the two instances/m);
  const decisions = app.out.split('\n')[0].split(' ');
  assert.deepEqual(decisions.map((d) => d.endsWith(':ok')), [...Array(12)].map((_, i) => i < 5));
  assert.ok(decisions.slice(0, 5).some((d) => d.startsWith('west')), 'both instances drew from the count');
});
