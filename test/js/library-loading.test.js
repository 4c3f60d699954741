'use strict';
// The client libraries as the constructor meets them, in child processes
// whose library search path starts at stand-ins that this test compiles
// (cc -shared on test/storage/fake_client.c) under the versioned names the
// add-on opens first. The real libraries stay installed behind them, so a
// loader that went on past a failing library would find them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const STUB_SOURCE = path.join(ROOT, 'test', 'storage', 'fake_client.c');

// The sonames of the releases whose headers the add-on was built with.
function soname(header, major, minor, stem) {
  let text;
  try {
    text = fs.readFileSync(header, 'utf8');
  } catch {
    return null;
  }
  const read = (name) => new RegExp(`#define\\s+${name}\\s+(\\S+)`).exec(text)?.[1];
  return `${stem}.so.${read(major)}.${read(minor)}`;
}
const HIREDIS = soname('/usr/include/hiredis/hiredis.h', 'HIREDIS_MAJOR', 'HIREDIS_MINOR', 'libhiredis');
const NATS = soname('/usr/include/nats/version.h', 'NATS_VERSION_MAJOR', 'NATS_VERSION_MINOR', 'libnats');
const haveCompiler = spawnSync('cc', ['--version']).status === 0;
const skip = !haveCompiler ? 'no C compiler' : !HIREDIS || !NATS ? 'client headers not installed' : false;

const REDIS_MESSAGE = 'Redis connection failed: Redis connection error: Redis library not found. ' +
  'Please install hiredis library: apt-get install libhiredis-dev';
const NATS_MESSAGE = 'NATS connection failed: NATS library not found. ' +
  'Please install NATS C client library: apt-get install libnats-dev';

// A directory holding stand-ins compiled with `defines`, under both sonames.
function stubs(t, hiredisDefines, natsDefines) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rw-stubs-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [name, defines] of [[HIREDIS, hiredisDefines], [NATS, natsDefines]]) {
    const r = spawnSync('cc', ['-shared', '-fPIC', ...defines.map((d) => `-D${d}`), '-o', path.join(dir, name), STUB_SOURCE],
      { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
  return dir;
}

// Constructs a RateWarden with each options object in a child whose search
// path starts at `dir`; what each threw (nothing is expected to connect).
function construct(dir, optionsList) {
  const script = `
    const { RateWarden } = require(${JSON.stringify(ROOT)});
    const out = ${JSON.stringify(optionsList)}.map((options) => {
      try { new RateWarden(options); return { constructed: true }; }
      catch (e) { return { name: e.name, message: e.message, hint: e.hint, hasHint: 'hint' in e }; }
    });
    process.stdout.write(JSON.stringify(out));`;
  const r = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8', timeout: 60000, env: { ...process.env, LD_LIBRARY_PATH: dir },
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('a library lacking a required name fails at once, with the fixed message and a hint', { skip }, (t) => {
  const dir = stubs(t, ['FAKE_HIREDIS', 'WITHOUT_redisAppendCommand'], ['FAKE_NATS', 'WITHOUT_kvStore_Update']);
  const [redis, nats] = construct(dir, [{ redis: { port: 1 } }, { nats: { servers: 'nats://127.0.0.1:1' } }]);
  for (const [got, message, lib, lacks, runtime] of [
    [redis, REDIS_MESSAGE, HIREDIS, 'redisAppendCommand', HIREDIS.replace('.so.', '')],
    [nats, NATS_MESSAGE, NATS, 'kvStore_Update', NATS.replace('.so.', '')],
  ]) {
    assert.equal(got.name, 'Error');
    assert.equal(got.message, message);
    assert.equal(typeof got.hint, 'string');
    assert.ok(got.hint.startsWith(`${lib} lacks ${lacks}. ratewarden was built for ${lib}:`), got.hint);
    assert.match(got.hint, new RegExp(`apt-get install ${runtime.replace(/\./g, '\\.')}\\)`));
    assert.match(got.hint, /npm rebuild/);
  }
});

test('asking for an option whose entry point the library lacks names both', { skip }, (t) => {
  const dir = stubs(t, ['FAKE_HIREDIS', 'ONLY_REQUIRED'], ['FAKE_NATS', 'ONLY_REQUIRED']);
  const nats = (more) => ({ nats: { servers: 'nats://127.0.0.1:1', ...more } });
  const cases = [
    [{ redis: { port: 1, timeoutMs: 50 } }, 'Redis', 'redis.timeoutMs', 'redisSetTimeout', 'hiredis'],
    [nats({ timeoutMs: 50 }), 'NATS', 'nats.timeoutMs', 'natsOptions_SetTimeout'],
    [nats({ user: 'u', password: 'p' }), 'NATS', 'nats.user', 'natsOptions_SetUserInfo'],
    [nats({ token: 't' }), 'NATS', 'nats.token', 'natsOptions_SetToken'],
    [nats({ tls: {} }), 'NATS', 'nats.tls', 'natsOptions_SetSecure'],
    [nats({ servers: 'tls://127.0.0.1:1' }), 'NATS', 'a tls:// URL in nats.servers', 'natsOptions_SetSecure'],
    [nats({ reconnectWaitMs: 10 }), 'NATS', 'nats.reconnectWaitMs', 'natsOptions_SetReconnectWait'],
  ];
  const results = construct(dir, cases.map((c) => c[0]));
  cases.forEach(([, store, option, fn, library = store], i) => {
    const got = results[i];
    assert.equal(got.name, 'Error', option);
    assert.equal(got.message,
      `${store} connection failed: ${option} needs ${fn}, which the loaded ${library} library does not export`);
    assert.equal(got.hasHint, false, option);
  });
});
