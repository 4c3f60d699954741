'use strict';
// The NATS back end against a real nats-server with JetStream: bucket keys and
// values each operation leaves (read back by a second client), the bucket's
// settings, keys the server cannot carry, authentication, TLS, and a server
// that goes away, for a moment or for long.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startNats, makeCertificates, waitFor } = require('../support/servers');
const { NatsKv } = require('../support/nats_kv');
const { RateWarden } = require('../..');

const HOUR = 3600000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let nats;
let kv;
test.before(async () => { nats = await startNats(); });
test.after(async () => { if (kv) kv.close(); await nats.cleanup(); });

const url = (port = nats.port) => `nats://127.0.0.1:${port}`;
const connect = (extra = {}, port = nats.port) => new RateWarden({ nats: { servers: url(port), ...extra } });
// The first instance creates the default bucket; the second client needs it.
async function client() {
  if (!kv) { connect(); kv = await NatsKv.connect(nats.port); }
  return kv;
}
const value = async (key, bucket = 'rate-limits') => (await client()).get(bucket, key);

test('a new bucket keeps one value per key for 24 hours', async () => {
  connect({ bucket: 'fresh' });
  const config = await (await client()).bucketConfig('fresh');
  assert.equal(config.max_msgs_per_subject, 1);
  assert.equal(config.max_age, 86400000000000);
});

test('an existing bucket is bound with its own settings', async () => {
  const c = await client();
  const made = JSON.parse(await c.request('$JS.API.STREAM.CREATE.KV_kept', JSON.stringify({
    name: 'KV_kept', subjects: ['$KV.kept.>'], max_msgs_per_subject: 5, max_age: 0,
    allow_rollup_hdrs: true, deny_delete: true, allow_direct: true, discard: 'new', storage: 'file', num_replicas: 1,
  })));
  assert.equal(made.error, undefined, JSON.stringify(made.error));
  const w = connect({ bucket: 'kept' });
  w.createLimiter('x', 3, HOUR, false, 0, 0, 'k');
  assert.equal(w.tryRequest('x'), true);
  assert.equal(await value('rl_k', 'kept'), '2');
  const config = await c.bucketConfig('kept');
  assert.equal(config.max_msgs_per_subject, 5);
  assert.equal(config.max_age, 0);
});

test('the store key is prefix and key with every colon made an underscore', async () => {
  const cases = [
    { prefix: undefined, key: 'user:42', stored: 'rl_user_42' },
    { prefix: 'a:b', key: 'c', stored: 'a_bc' },
    { prefix: '', key: 'plain', stored: 'plain' },
  ];
  for (const c of cases) {
    const w = connect(c.prefix === undefined ? {} : { prefix: c.prefix });
    w.createLimiter('x', 5, HOUR, false, 0, 0, c.key);
    assert.equal(w.tryRequest('x'), true);
    assert.equal(await value(c.stored), '4', JSON.stringify(c));
  }
});

test('taking a token reads the stored number and writes one less', async () => {
  const cases = [
    { seed: undefined, limit: 5, allowed: true, after: '4' },
    { seed: undefined, limit: 0, allowed: false, after: '0' },
    { seed: '0', limit: 5, allowed: false, after: '0' },
    { seed: '-3', limit: 5, allowed: false, after: '-3' },
    { seed: '7x', limit: 5, allowed: true, after: '6' },
    { seed: ' 12', limit: 5, allowed: true, after: '11' },
    { seed: 'abc', limit: 5, allowed: false, after: 'abc' },
    { seed: '99999999999999999999', limit: 5, allowed: false, after: '99999999999999999999' },
  ];
  const c = await client();
  const w = connect();
  for (const [i, cs] of cases.entries()) {
    if (cs.seed !== undefined) await c.put('rate-limits', `rl_take_${i}`, cs.seed);
    w.createLimiter(`k${i}`, cs.limit, HOUR, false, 0, 0, `take:${i}`);
    assert.equal(w.tryRequest(`k${i}`), cs.allowed, `case ${i}`);
    assert.equal(await value(`rl_take_${i}`), cs.after, `case ${i}`);
  }
});

test('a shared token taken for a request the local bucket refuses is given back', async () => {
  await (await client()).put('rate-limits', 'rl_giveback', '50');
  const w = connect();
  w.createLimiter('one', 1, HOUR, false, 0, 0, 'giveback');
  assert.equal(w.tryRequest('one'), true);
  assert.equal(await value('rl_giveback'), '49');
  assert.equal(w.tryRequest('one'), false);
  assert.equal(await value('rl_giveback'), '49');
});

test('a new window writes the ceiling over whatever the key held', async () => {
  const c = await client();
  await c.put('rate-limits', 'rl_window_n', '0');
  await c.put('rate-limits', 'rl_window_t', 'text');
  const w = connect();
  w.createLimiter('n', 5, 300, false, 0, 0, 'window:n');
  w.createLimiter('t', 5, 300, false, 0, 0, 'window:t');
  assert.equal(w.tryRequest('n'), false);
  assert.equal(w.tryRequest('t'), false);
  await sleep(700); // well past the 300 ms window
  assert.equal(w.tryRequest('n'), true);
  assert.equal(w.tryRequest('t'), true);
  assert.equal(await value('rl_window_n'), '4');
  assert.equal(await value('rl_window_t'), '4');
});

test('a key the server cannot carry is refused for that call alone, before anything is sent', async () => {
  const w = connect();
  w.createLimiter('ordinary', 100, HOUR, false, 0, 0, 'ordinary:1');
  const refused = [
    'x'.repeat(5000), // over one protocol line: the server would close the connection
    'cut\0here', // a NUL would cut it short and merge it with another key
    'no spaces', 'a*b', 'a>b', 'a\r\nPUB x 1', 'caf\u00e9', 'a..b', 'trailing.',
  ];
  for (const key of refused) {
    w.createLimiter('odd', 5, HOUR, false, 0, 0, key);
    assert.equal(w.tryRequest('odd'), false, JSON.stringify(key.slice(0, 20)));
    assert.equal(w.tryRequest('ordinary'), true, `after ${JSON.stringify(key.slice(0, 20))}`);
  }
  assert.deepEqual(w.getStoreStats(), { storeErrors: 0, localDecisions: 0, storeRefusals: 0, reconnects: 0 });
  assert.equal(await value('rl_ordinary_1'), String(100 - refused.length));
  assert.equal(await value('rl_cut'), null);
  // Keys that fit still work: at the length limit, and with every character
  // the bucket takes (the backslash too, which the client library allows).
  for (const key of ['y'.repeat(3946 - 'rl_'.length), 'aZ09-_/\\=.:x']) {
    w.createLimiter('fits', 5, HOUR, false, 0, 0, key);
    assert.equal(w.tryRequest('fits'), true, key.slice(0, 20));
    assert.equal(await value(`rl_${key.replace(/:/g, '_')}`), '4', key.slice(0, 20));
  }
  w.createLimiter('over', 5, HOUR, false, 0, 0, 'y'.repeat(3946 - 'rl_'.length + 1));
  assert.equal(w.tryRequest('over'), false);
});

test('two instances draw from one shared count', async () => {
  await (await client()).put('rate-limits', 'rl_pool', '3');
  const a = connect();
  const b = connect();
  a.createLimiter('x', 1000, HOUR, false, 0, 0, 'pool');
  b.createLimiter('y', 1000, HOUR, false, 0, 0, 'pool');
  assert.deepEqual([a.tryRequest('x'), b.tryRequest('y'), a.tryRequest('x'), b.tryRequest('y'), a.tryRequest('x')],
    [true, true, true, false, false]);
  assert.equal(await value('rl_pool'), '0');
});

test('requests are refused while the NATS server is gone', async () => {
  const own = await startNats();
  try {
    const w = connect({}, own.port);
    w.createLimiter('shared', 100, HOUR, false, 0, 0, 'gone');
    w.createLimiter('local', 100, HOUR);
    assert.equal(w.tryRequest('shared'), true);
    await own.stop();
    assert.equal(w.tryRequest('shared'), false);
    assert.equal(w.tryRequest('local'), true);
  } finally {
    await own.cleanup();
  }
});

test('with timeoutMs a gone server refuses within about that time, not the library default', async () => {
  const own = await startNats();
  try {
    const w = connect({ timeoutMs: 200 }, own.port);
    w.createLimiter('shared', 100, HOUR, false, 0, 0, 'bounded');
    assert.equal(w.tryRequest('shared'), true);
    await own.stop();
    const waited = [];
    for (let i = 0; i < 3; i++) {
      const started = process.hrtime.bigint();
      assert.equal(w.tryRequest('shared'), false);
      waited.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
    // The client library waits 5 s by default; 200 ms bounds both the read
    // and the write of a request, so even a loaded machine stays far below.
    assert.ok(Math.max(...waited) < 2500, `waited ${waited.map(Math.round).join(', ')} ms`);
  } finally {
    await own.cleanup();
  }
});

test('user and password, or a token, are sent; a refusal names no secret', async () => {
  const [users, tokens] = await Promise.all([
    startNats(undefined, { args: ['--user', 'svc', '--pass', 'pw-51c0'] }),
    startNats(undefined, { args: ['--auth', 'tok-a88e'] }),
  ]);
  try {
    const good = [{ port: users.port, options: { user: 'svc', password: 'pw-51c0' } },
      { port: tokens.port, options: { token: 'tok-a88e' } }];
    for (const c of good) {
      const w = connect(c.options, c.port);
      w.createLimiter('x', 5, HOUR, false, 0, 0, 'auth');
      assert.equal(w.tryRequest('x'), true, JSON.stringify(c.options));
    }
    const bad = [
      { port: users.port, options: { user: 'svc', password: 'wrong-0b7d' } },
      { port: users.port, options: {} },
      { port: tokens.port, options: { token: 'wrong-0b7d' } },
    ];
    for (const c of bad) {
      assert.throws(() => connect({ ...c.options, timeoutMs: 5000 }, c.port), (e) => {
        assert.match(e.message, /^NATS connection failed: Failed to connect to NATS: /);
        for (const secret of ['pw-51c0', 'tok-a88e', 'wrong-0b7d']) assert.ok(!e.message.includes(secret), e.message);
        return true;
      }, JSON.stringify(c.options));
    }
  } finally {
    await Promise.all([users.cleanup(), tokens.cleanup()]);
  }
});

test('TLS is required when asked for, and checks both ends', async () => {
  const certs = makeCertificates();
  const [secure, misnamed] = await Promise.all([
    startNats(undefined, {
      args: ['--tls', '--tlscert', certs.serverCert, '--tlskey', certs.serverKey, '--tlsverify', '--tlscacert', certs.ca],
    }),
    startNats(undefined, { args: ['--tls', '--tlscert', certs.misnamedCert, '--tlskey', certs.misnamedKey] }),
  ]);
  try {
    const client = { ca: certs.ca, cert: certs.clientCert, key: certs.clientKey };
    const works = [
      { servers: url(secure.port), tls: client },
      { servers: `tls://127.0.0.1:${secure.port}`, tls: client },
    ];
    for (const [i, options] of works.entries()) {
      const w = new RateWarden({ nats: { timeoutMs: 5000, ...options } });
      w.createLimiter('x', 5, HOUR, false, 0, 0, `tls:${i}`);
      assert.equal(w.tryRequest('x'), true, JSON.stringify(options));
    }
    const fails = [
      // A plaintext server is never spoken to when TLS was asked for.
      { servers: `tls://127.0.0.1:${nats.port}` },
      { servers: url(nats.port), tls: {} },
      { servers: url(secure.port), tls: { ...client, ca: certs.otherCa } }, // server not trusted
      { servers: `tls://127.0.0.1:${misnamed.port}`, tls: { ca: certs.ca } }, // trusted, for another name
      { servers: url(secure.port), tls: { ca: certs.ca } }, // no client certificate
      { servers: url(secure.port) },
    ];
    for (const options of fails) {
      assert.throws(() => new RateWarden({ nats: { timeoutMs: 5000, ...options } }),
        { message: /^NATS connection failed: Failed to connect to NATS: / }, JSON.stringify(options));
    }
  } finally {
    await Promise.all([secure.cleanup(), misnamed.cleanup()]);
    certs.cleanup();
  }
});

test('reconnection goes on after the library\'s old give-up time, and counts resume', async () => {
  const own = await startNats();
  try {
    // The library used to give up after 60 tries. Each waits reconnectWaitMs
    // plus the library's small jitter: at 1 ms it had given up well within 7 s.
    const w = connect({ reconnectWaitMs: 1, timeoutMs: 2000 }, own.port);
    w.createLimiter('shared', 1000, HOUR, false, 0, 0, 'outage');
    assert.equal(w.tryRequest('shared'), true);
    await own.stop();
    await sleep(7000);
    assert.equal(w.tryRequest('shared'), false); // refused while down, at once
    await own.start(); // same port, same JetStream store
    await waitFor(() => w.tryRequest('shared'), 'a shared request admitted after the restart', 20000);
    const stats = w.getStoreStats();
    assert.ok(stats.reconnects >= 1, JSON.stringify(stats));
    assert.ok(stats.storeRefusals >= 1, JSON.stringify(stats));
  } finally {
    await own.cleanup();
  }
});
