'use strict';
// Choosing the back end from the constructor's options: every failure behind
// its prefix, both back ends at once, the forms of the NATS server list, and
// an option read that throws.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { startRedis, startNats, redisCli, redisClients, freePort } = require('../support/servers');
const { NatsKv } = require('../support/nats_kv');
const { RateWarden } = require('../..');

const HOUR = 3600000;

let redis;
let nats;
let bare; // a NATS server without JetStream
let deadPort;
test.before(async () => {
  [redis, nats, bare] = await Promise.all([startRedis(), startNats(), startNats(undefined, { jetstream: false })]);
  deadPort = await freePort();
});
test.after(async () => { await Promise.all([redis.cleanup(), nats.cleanup(), bare.cleanup()]); });

const natsUrl = (port) => `nats://127.0.0.1:${port}`;
const redisOpt = (port = redis.port) => ({ host: '127.0.0.1', port });

function constructionError(options) {
  try {
    new RateWarden(options); // eslint-disable-line no-new
  } catch (e) {
    return e;
  }
  return null;
}

test('every construction failure is reported behind its back end\'s prefix', () => {
  const missingCreds = path.join(os.tmpdir(), `ratewarden-no-such-${process.pid}.creds`);
  const cases = [
    { options: { redis: redisOpt(deadPort) }, message: 'Redis connection failed: Redis connection error: Connection refused' },
    { options: { nats: { servers: natsUrl(deadPort) } },
      message: 'NATS connection failed: Failed to connect to NATS: No server available for connection' },
    { options: { nats: { servers: natsUrl(nats.port), bucket: 'bad name' } },
      message: 'NATS connection failed: Failed to create or bind to KV store \'bad name\'. Error: Invalid Argument' },
    { options: { nats: { servers: natsUrl(bare.port) } },
      message: /^NATS connection failed: Failed to create or bind to KV store 'rate-limits'\. Error: \S/ },
    { options: { nats: { servers: natsUrl(nats.port), credentials: missingCreds } },
      message: /^NATS connection failed: Failed to connect to NATS: \S/ },
    // Redis fails first, so NATS is never tried, reachable or not.
    { options: { redis: redisOpt(deadPort), nats: { servers: natsUrl(nats.port) } },
      message: 'Redis connection failed: Redis connection error: Connection refused' },
  ];
  for (const c of cases) {
    const e = constructionError(c.options);
    assert.ok(e instanceof Error && !(e instanceof TypeError), JSON.stringify(c.options));
    if (typeof c.message === 'string') assert.equal(e.message, c.message);
    else assert.match(e.message, c.message);
  }
});

test('a NATS failure after Redis connected closes the Redis connection first', () => {
  const before = redisClients(redis.port);
  const e = constructionError({ redis: redisOpt(), nats: { servers: natsUrl(deadPort) } });
  assert.match(e.message, /^NATS connection failed: /);
  assert.equal(redisClients(redis.port), before);
});

test('with both back ends reachable the counts live in NATS and Redis is let go', async () => {
  const before = redisClients(redis.port);
  const w = new RateWarden({ redis: redisOpt(), nats: { servers: natsUrl(nats.port) } });
  assert.equal(redisClients(redis.port), before);
  w.createLimiter('x', 5, HOUR, false, 0, 0, 'both');
  assert.equal(w.tryRequest('x'), true);
  assert.equal(redisCli(redis.port, 'EXISTS', 'rl:both'), '0');
  const kv = await NatsKv.connect(nats.port);
  try {
    assert.equal(await kv.get('rate-limits', 'rl_both'), '4');
  } finally {
    kv.close();
  }
});

test('the NATS server list may be a string or an array', () => {
  const live = natsUrl(nats.port);
  const dead = natsUrl(deadPort);
  const forms = [live, ` \t${live}\t `, `${dead} , ${live}`, `${live},`, [live], [dead, live]];
  for (const [i, servers] of forms.entries()) {
    const w = new RateWarden({ nats: { servers } });
    w.createLimiter('x', 5, HOUR, false, 0, 0, `forms:${i}`);
    assert.equal(w.tryRequest('x'), true, JSON.stringify(servers));
  }
  const e = constructionError({ nats: { servers: [live, 42] } });
  assert.ok(e instanceof TypeError);
  assert.equal(e.message, 'A string was expected');
});

test('the newer options, and port, throw naming the option when they are not what they claim', () => {
  const before = redisClients(redis.port);
  const r = (extra) => ({ redis: { ...redisOpt(), ...extra } });
  const n = (extra) => ({ nats: { servers: natsUrl(nats.port), ...extra } });
  const cases = [
    // A port from an environment variable once reached 6379, another server.
    [r({ port: String(redis.port) }), TypeError, 'redis.port must be a number'],
    [r({ password: 1234 }), TypeError, 'redis.password must be a string'],
    [r({ username: 'u', password: null }), TypeError, 'redis.password must be a string'],
    [r({ username: 'alice' }), TypeError, 'redis.username needs redis.password'],
    [r({ username: 7, password: 'p' }), TypeError, 'redis.username must be a string'],
    [r({ db: '2' }), TypeError, 'redis.db must be a number'],
    [r({ db: -1 }), RangeError, 'redis.db must be a whole number from 0 to 2147483647'],
    [r({ db: 1.5 }), RangeError, 'redis.db must be a whole number from 0 to 2147483647'],
    [r({ onStoreError: 'open' }), TypeError, "redis.onStoreError must be 'local' or 'refuse'"],
    [r({ onStoreError: true }), TypeError, "redis.onStoreError must be 'local' or 'refuse'"],
    [r({ host: '127.0.0.1\0.evil' }), TypeError, 'redis.host must not contain a NUL byte'],
    [r({ password: 'se\0cret' }), TypeError, 'redis.password must not contain a NUL byte'],
    [r({ timeoutMs: 1e300 }), RangeError, 'redis.timeoutMs must be at most 2147483647 (about 24.8 days)'],
    [n({ servers: [natsUrl(nats.port), 'nats://127.0.0.1\0:1'] }), TypeError, 'nats.servers must not contain a NUL byte'],
    [n({ user: ['u'] }), TypeError, 'nats.user must be a string'],
    [n({ password: 'p' }), TypeError, 'nats.password needs nats.user'],
    [n({ user: 'u', token: 't' }), TypeError, 'nats.user and nats.token cannot be used together'],
    [n({ token: 42 }), TypeError, 'nats.token must be a string'],
    [n({ token: 'to\0ken' }), TypeError, 'nats.token must not contain a NUL byte'],
    [n({ tls: true }), TypeError, 'nats.tls must be an object'],
    [n({ tls: { ca: 5 } }), TypeError, 'nats.tls.ca must be a string'],
    [n({ tls: { cert: '/c.pem' } }), TypeError, 'nats.tls.cert and nats.tls.key go together'],
    [n({ reconnectWaitMs: '100' }), TypeError, 'nats.reconnectWaitMs must be a number'],
    [n({ reconnectWaitMs: -1 }), RangeError, 'nats.reconnectWaitMs must be a whole number from 0 to 2147483647'],
    [n({ reconnectWaitMs: Infinity }), RangeError, 'nats.reconnectWaitMs must be a whole number from 0 to 2147483647'],
    [n({ onStoreError: 'Local' }), TypeError, "nats.onStoreError must be 'local' or 'refuse'"],
    [n({ timeoutMs: 3e9 }), RangeError, 'nats.timeoutMs must be at most 2147483647 (about 24.8 days)'],
  ];
  for (const [options, type, message] of cases) {
    const e = constructionError(options);
    assert.ok(e instanceof type, `${message}: got ${e}`);
    assert.equal(e.message, message);
  }
  assert.equal(redisClients(redis.port), before, 'no connection is left behind');
  // undefined counts as absent, and the largest time limit is taken.
  const w = new RateWarden(r({ password: undefined, db: undefined, onStoreError: undefined, timeoutMs: 2147483647 }));
  w.createLimiter('x', 5, HOUR, false, 0, 0, 'absent');
  assert.equal(w.tryRequest('x'), true);
});

test('options of the wrong type take their defaults', () => {
  // The original options (host, prefix, timeoutMs, bucket, credentials) keep
  // falling back in silence; the other keys still apply.
  const w = new RateWarden({ redis: { host: '127.0.0.1', port: redis.port, prefix: 7, timeoutMs: 'soon' } });
  w.createLimiter('x', 5, HOUR, false, 0, 0, 'typed');
  w.tryRequest('x');
  assert.equal(redisCli(redis.port, 'GET', 'rl:typed'), '4');
  const creds = new RateWarden({ nats: { servers: natsUrl(nats.port), credentials: '', bucket: 5, prefix: null } });
  creds.createLimiter('x', 5, HOUR, false, 0, 0, 'typed');
  assert.equal(creds.tryRequest('x'), true);
  for (const bad of [null, 'redis', 6379]) {
    const local = new RateWarden({ redis: bad, nats: bad });
    local.createLimiter('x', 1, HOUR, false, 0, 0, 'unused');
    assert.deepEqual([local.tryRequest('x'), local.tryRequest('x')], [true, false]);
  }
});

test('an option read that throws ends construction with that error and no connection', () => {
  const boom = new Error('boom');
  const before = redisClients(redis.port);
  const cases = [
    { redis: { get host() { throw boom; } } },
    { redis: redisOpt(), get nats() { throw boom; } },
    { redis: redisOpt(), nats: { servers: natsUrl(nats.port), get bucket() { throw boom; } } },
    { nats: { servers: [natsUrl(nats.port), { toString() { return 'x'; } }] } },
  ];
  cases.forEach((options, i) => {
    const e = constructionError(options);
    if (i < 3) assert.equal(e, boom, `case ${i}`);
    else assert.ok(e instanceof TypeError, `case ${i}`);
    assert.equal(redisClients(redis.port), before, `case ${i}`);
  });
});
