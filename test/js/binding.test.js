'use strict';
// The class as Node.js sees it: registration, construction options and the
// argument conventions that every method shares.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const addon = require(path.join(root, 'build', 'Release', 'ratewarden.node'));
const { RateWarden } = require(root);

const METHODS = [
  'createLimiter', 'removeLimiter', 'tryRequest', 'tryRequestWithInfo', 'getTokens', 'getCurrentLimit',
  'getRateLimitInfo', 'addPenalty', 'removePenalty', 'addToWhitelist', 'addToBlacklist',
  'removeFromWhitelist', 'removeFromBlacklist', 'isWhitelisted', 'isBlacklisted',
  'getStats', 'resetStats', 'getStoreStats', 'getLastUsed',
];
// Added in JavaScript, after the native ones: they await the event loop.
const SCRIPT_METHODS = ['acquire', 'close', 'policy'];

test('the module exports the class RateWarden and nothing else', () => {
  assert.deepEqual(Object.getOwnPropertyNames(addon), ['RateWarden']);
  assert.deepEqual(Object.keys(require(root)), ['RateWarden']);
  assert.equal(RateWarden, addon.RateWarden);
  assert.equal(RateWarden.name, 'RateWarden');
  assert.equal(typeof RateWarden, 'function');
});

test('the prototype has its methods, in order, neither enumerable nor writable', () => {
  const proto = RateWarden.prototype;
  assert.deepEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), [...METHODS, ...SCRIPT_METHODS]);
  assert.deepEqual(Object.keys(proto), []);
  for (const name of [...METHODS, ...SCRIPT_METHODS]) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.enumerable, false, name);
    assert.equal(d.writable, false, name);
    assert.equal(d.configurable, false, name);
    assert.throws(() => { 'use strict'; proto[name] = () => 1; }, TypeError, name);
  }
  const standard = ['length', 'name', 'prototype', 'arguments', 'caller'];
  assert.deepEqual(Object.getOwnPropertyNames(RateWarden).filter((n) => !standard.includes(n)),
    ['unlinkSharedMemory'], 'one static member');
});

test('calling the class without new throws a TypeError', () => {
  assert.throws(() => RateWarden(), {
    name: 'TypeError', message: "Class constructors cannot be invoked without 'new'",
  });
  assert.throws(() => RateWarden.call({}, { bucketCount: 1024 }), TypeError);
});

test('methods refuse a this that the constructor did not make', () => {
  const strangers = [
    {}, Object.create(RateWarden.prototype), new Map(), [], () => {}, new (class Other {})(),
    undefined, null, 0, 'x', Symbol('s'), 1n,
  ];
  for (const self of strangers) {
    for (const name of METHODS) {
      assert.throws(() => RateWarden.prototype[name].call(self, 'k', 1, 1), TypeError,
        `${name} on ${String(typeof self)}`);
    }
  }
});

test('each worker thread gets its own class, and instances work there', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { RateWarden } = require(${JSON.stringify(root)});
    const rw = new RateWarden({ bucketCount: 1024 });
    rw.createLimiter('k', 1, 60000);
    parentPort.postMessage([rw.tryRequest('k'), rw.tryRequest('k'), RateWarden.name]);`;
  const results = await Promise.all([1, 2].map(() => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  assert.deepEqual(results, [[true, false, 'RateWarden'], [true, false, 'RateWarden']]);
});

test('a subclass instance is a RateWarden', () => {
  class Sub extends RateWarden {}
  const s = new Sub({ bucketCount: 1024 });
  assert.equal(s.createLimiter('k', 1, 1000), true);
  assert.equal(s.tryRequest('k'), true);
  assert.equal(s.tryRequest('k'), false);
});

// The table size shows only in memory: each case runs in its own process,
// builds a batch of instances and compares the growth of the resident set
// with that of instances known to have 1024 slots. The margins are wide; a
// wrong size is off by a factor of two or more.
// The table's slots are fresh zero pages, resident only once written, so
// their number shows in the address space the process maps, not in RSS.
function slotsFor(optionsSource) {
  const script = `
    const fs = require('node:fs');
    const { RateWarden } = require(${JSON.stringify(root)});
    const mapped = () => Number(fs.readFileSync('/proc/self/statm', 'utf8').split(' ')[0]) * 4096;
    const keep = [new RateWarden({ bucketCount: 1024 }), new RateWarden(${optionsSource})];
    function grow(make) {
      const before = mapped();
      for (let i = 0; i < 24; i++) keep.push(make());
      return (mapped() - before) / 24;
    }
    const perSlot = grow(() => new RateWarden({ bucketCount: 1024 })) / 1024;
    const bytes = grow(() => new RateWarden(${optionsSource}));
    process.stdout.write(String(bytes / perSlot));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return Number(r.stdout);
}

test('bucketCount sets the table to the smallest power of two not below its integer part', () => {
  const cases = [
    ['', 16384],
    ['undefined', 16384],
    ['null', 16384],
    ['5', 16384],
    ['"x"', 16384],
    ['{}', 16384],
    ['{ bucketCount: "1024" }', 16384],
    ['{ bucketCount: new Number(1024) }', 16384],
    ['{ bucketCount: 1024 }', 1024],
    ['{ bucketCount: 1025 }', 2048],
    ['{ bucketCount: 1024.9 }', 1024],
    ['{ bucketCount: 3000 }', 4096],
    ['Object.create({ bucketCount: 2048 })', 2048],
    ['{ get bucketCount() { return 2048; } }', 2048],
    ['new Proxy({}, { has: (t, k) => k === \'bucketCount\', get: () => 2048 })', 2048],
    ['Object.assign(() => {}, { bucketCount: 2048 })', 2048],
  ];
  for (const [source, slots] of cases) {
    const ratio = slotsFor(source) / slots;
    assert.ok(ratio > 0.7 && ratio < 1.5, `${source || '(no argument)'}: ${ratio * slots} slots, want ${slots}`);
  }
});

test('bucketCount below 1024, or not a finite number, is refused', () => {
  const tooSmall = [1023, 1023.9, 0, -0, -1, -1024, NaN, Infinity, -Infinity, -(2 ** 64)];
  for (const bucketCount of tooSmall) {
    assert.throws(() => new RateWarden({ bucketCount }),
      { name: 'Error', message: 'bucketCount must be at least 1024' }, String(bucketCount));
  }
  for (const bucketCount of [2 ** 32, 2 ** 32 + 2048, 2 ** 53, 2 ** 64, 1e308]) {
    assert.throws(() => new RateWarden({ bucketCount }),
      { name: 'Error', message: 'bucketCount must be below 4294967296' }, String(bucketCount));
  }
});

test('a table too large for memory fails construction with the allocation error', {
  skip: fs.readFileSync('/proc/sys/vm/overcommit_memory', 'utf8').trim() === '1' ||
    os.totalmem() + os.freemem() > 2 ** 39 ? 'the kernel would grant the memory' : false,
}, () => {
  // 2^32 slots of 192 bytes: 768 GiB.
  assert.throws(() => new RateWarden({ bucketCount: 2 ** 32 - 1 }),
    (err) => err.constructor === Error && /alloc/.test(err.message));
});

test('a throwing option read makes new throw that very value', () => {
  const thrown = [new RangeError('from getter'), 42, 'text', undefined, Symbol.iterator];
  for (const value of thrown) {
    const viaGetter = { get bucketCount() { throw value; } };
    const viaHas = new Proxy({}, { has() { throw value; } });
    const viaGet = new Proxy({}, { has: () => true, get() { throw value; } });
    for (const options of [viaGetter, viaHas, viaGet]) {
      assert.throws(() => new RateWarden(options), (err) => err === value || Object.is(err, value));
    }
  }
});

test('the in operator decides presence: a proxy that hides bucketCount is not read', () => {
  let reads = 0;
  const options = new Proxy({ bucketCount: 5 }, {
    has: (t, k) => k !== 'bucketCount' && k in t,
    get: (t, k) => { reads += k === 'bucketCount'; return t[k]; },
  });
  const rw = new RateWarden(options);
  assert.equal(reads, 0);
  assert.equal(rw.createLimiter('k', 1, 1000), true);
});

test('the in operator decides presence of redis and nats too, and their keys', () => {
  // Were `redis` read in spite of the trap, the constructor would try port 1.
  const hidden = new Proxy({ redis: { port: 1 }, nats: { servers: 'nats://127.0.0.1:1' } }, {
    has: () => false,
  });
  assert.equal(new RateWarden(hidden).createLimiter('k', 1, 1000), true);
  const trapped = { redis: new Proxy({}, { has(t, k) { throw new Error(`has ${String(k)}`); } }) };
  assert.throws(() => new RateWarden(trapped), { message: 'has host' });
});

test('options of the wrong type leave their defaults', () => {
  for (const options of [{ redis: true, nats: 'nats://127.0.0.1:1' }, { redis: null, nats: 5 },
    { bucketCount: null }, { bucketCount: true }, { bucketCount: 10n }, { bucketCount: [2048] }]) {
    const rw = new RateWarden(options);
    assert.equal(rw.createLimiter('k', 1, 1000), true);
    assert.equal(rw.tryRequest('k'), true);
  }
});

test('the bucket-count check runs before any backend is asked for', () => {
  let touched = false;
  const redis = { get host() { touched = true; return '127.0.0.1'; }, port: 1 };
  assert.throws(() => new RateWarden({ bucketCount: 500, redis }),
    { message: 'bucketCount must be at least 1024' });
  assert.equal(touched, false);
});

test('argument counts and types give the documented TypeErrors', () => {
  const rw = new RateWarden({ bucketCount: 1024 });
  const typeError = (message) => ({ name: 'TypeError', message });
  const cases = [
    ['createLimiter', [], 'Wrong number of arguments'],
    ['createLimiter', ['k', 1], 'Wrong number of arguments'],
    ['createLimiter', ['k', '1', 1000], 'Wrong arguments'],
    ['createLimiter', [1, 1, 1000], 'Wrong arguments'],
    ['createLimiter', ['k', 1, '1000'], 'Wrong arguments'],
    ['createLimiter', ['k', 1, undefined], 'Wrong arguments'],
    ['removeLimiter', [], 'Wrong arguments'],
    ['tryRequest', [], 'Wrong arguments'],
    ['tryRequest', [new String('k')], 'Wrong arguments'],
    ['getTokens', [], 'Wrong arguments'],
    ['getCurrentLimit', [5], 'Wrong arguments'],
    ['getRateLimitInfo', [], 'String expected'],
    ['getRateLimitInfo', [5], 'String expected'],
    ['addPenalty', ['k'], 'Wrong arguments'],
    ['addPenalty', ['k', '2'], 'Wrong arguments'],
    ['removePenalty', [1, 1], 'Wrong arguments'],
    ['addToWhitelist', [], 'Wrong arguments'],
    ['addToBlacklist', [null], 'Wrong arguments'],
    ['removeFromWhitelist', [{}], 'Wrong arguments'],
    ['removeFromBlacklist', [1], 'Wrong arguments'],
    ['isWhitelisted', [], 'Wrong arguments'],
    ['isBlacklisted', [Symbol('x')], 'Wrong arguments'],
  ];
  for (const [name, args, message] of cases) {
    assert.throws(() => rw[name](...args), typeError(message), `${name}(${args.map(String)})`);
  }
  // Refused calls never reach the core.
  assert.equal(rw.getStats().totalRequests, 0);
  assert.equal(rw.getTokens('k'), -1);
});

test('core errors become plain Errors with the core message', () => {
  const rw = new RateWarden({ bucketCount: 1024 });
  const cases = [
    [['', -1, 0], 'Key cannot be empty'],
    [['k', -1, 0], 'maxTokens cannot be negative'],
    [['k', 1, 0], 'refillTimeMs must be positive'],
    [['k', 1, 0.9], 'refillTimeMs must be positive'],
    [['k', 1, NaN], 'refillTimeMs must be positive'],
    [['k', 1, 1000, false, -1], 'blockDurationMs cannot be negative'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => rw.createLimiter(...args), (err) =>
      err.constructor === Error && err.message === message && !('code' in err), message);
  }
  assert.equal(rw.getTokens('k'), -1);
});

test('optional arguments of the wrong type take their defaults', async () => {
  const rw = new RateWarden({ bucketCount: 1024 });
  // A string for slidingWindow means whole windows; strings for the block
  // and penalty mean 0; a number for distributedKey means none.
  assert.equal(rw.createLimiter('k', 2, 100000, 'true', '5000', '10', 7), true);
  assert.equal(rw.tryRequest('k'), true);
  assert.equal(rw.tryRequest('k'), true);
  assert.equal(rw.tryRequest('k'), false);
  assert.equal(rw.getRateLimitInfo('k').blocked, false, 'no block without blockDurationMs');
  rw.addPenalty('k', 5);
  assert.equal(rw.getCurrentLimit('k'), 2, 'no penalties without maxPenalty');

  // A number as identifier is the empty identifier: the lists are not asked.
  rw.createLimiter('w', 1, 100000);
  rw.addToBlacklist('7');
  assert.equal(rw.tryRequest('w', 7), true);
  assert.equal(rw.tryRequest('w', '7'), false);

  // The refill style shows in "reset": a full continuous bucket restarts its
  // interval at every refill, a whole window keeps its end.
  rw.createLimiter('window', 2, 100000, 'true');
  rw.createLimiter('continuous', 2, 100000, true);
  const first = [rw.getRateLimitInfo('window').reset, rw.getRateLimitInfo('continuous').reset];
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(rw.getRateLimitInfo('window').reset, first[0]);
  assert.ok(rw.getRateLimitInfo('continuous').reset > first[1]);
});

test('numbers are truncated toward zero, NaN and infinities count as 0', () => {
  const rw = new RateWarden({ bucketCount: 1024 });
  rw.createLimiter('k', 3.99, 1000.7, false, 0, 10);
  assert.equal(rw.getTokens('k'), 3);
  rw.createLimiter('p', 100, 100000, false, 0, 10);
  rw.addPenalty('p', 2.9);
  assert.equal(rw.getCurrentLimit('p'), 80);
  rw.addPenalty('p', NaN);
  rw.addPenalty('p', -0.5);
  assert.equal(rw.getCurrentLimit('p'), 80);
  rw.removePenalty('p', Infinity);
  assert.equal(rw.getCurrentLimit('p'), 80, 'Infinity points are 0 points');
  rw.createLimiter('big', 2 ** 64, 1000);
  assert.equal(rw.getTokens('big'), 2 ** 63, 'saturated at the largest 64-bit count');
});

test('extra arguments are ignored, and getStats and resetStats examine none', () => {
  const rw = new RateWarden({ bucketCount: 1024 }, 'ignored');
  rw.createLimiter('k', 2, 1000, false, 0, 0, '', 'extra', {}, 9);
  assert.equal(rw.getTokens('k', 1, 2), 2);
  assert.equal(rw.tryRequest('k', '', 'x', 'y', 'z', 1, 2, 3, 4), true);
  assert.equal(rw.getStats(Symbol('x'), {}).totalRequests, 1);
  assert.equal(rw.resetStats(1, 2, 3), true);
  assert.equal(rw.getStats().totalRequests, 0);
});

test('the package entry says how to build a missing add-on', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ratewarden-entry-'));
  try {
    fs.mkdirSync(path.join(dir, 'lib'));
    fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
    for (const f of ['binding.js', 'addon-files.js']) fs.copyFileSync(path.join(root, 'lib', f), path.join(dir, 'lib', f));
    assert.throws(() => require(dir), (err) => err.constructor === Error &&
      /no prebuilt add-on is shipped for linux-x64-glibc/.test(err.message) &&
      /apt-get install cmake g\+\+/.test(err.message) && /`npm rebuild ratewarden`/.test(err.message));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
