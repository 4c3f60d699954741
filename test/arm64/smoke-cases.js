'use strict';
// One case of the arm64 smoke set, run by an arm64 Node.js (under
// qemu-user) against a copy of the package whose only add-on is the arm64
// prebuild. Prints one JSON line for the test to check.
//   node smoke-cases.js PACKAGE_DIR decide
//   node smoke-cases.js PACKAGE_DIR host NAME
//   node smoke-cases.js PACKAGE_DIR fleet
const path = require('node:path');

const [pkgDir, which, arg] = process.argv.slice(2);
const { RateWarden } = require(pkgDir);
const loaded = Object.keys(require.cache).concat(process.moduleLoadList || [])
  .filter((f) => f.endsWith('ratewarden.node'));
const out = (result) => console.log(JSON.stringify({ arch: process.arch, addon: path.relative(pkgDir, loaded[0] || ''), ...result }));

// A key-value bucket of @nats-io/kv as far as a fleet uses it, held in memory:
// revisions, conditional create and update, server stamps.
function standInBucket() {
  const entries = new Map();
  let revision = 0;
  const conflict = () => Object.assign(new Error('wrong last sequence'), { api_error: { err_code: 10071 } });
  const write = (key, value) => {
    revision += 1;
    entries.set(key, { key, value: Uint8Array.from(value), revision, created: new Date(), operation: 'PUT' });
    return revision;
  };
  return {
    entries,
    async get(key) { return entries.get(key) || null; },
    async put(key, value) { return write(key, value); },
    async create(key, value) { if (entries.has(key)) throw conflict(); return write(key, value); },
    async update(key, value, last) {
      if (!entries.has(key) || entries.get(key).revision !== last) throw conflict();
      return write(key, value);
    },
  };
}

async function main() {
  if (which === 'decide') {
    const w = new RateWarden();
    w.createLimiter('window', 3, 3_600_000);
    w.createLimiter('penalised', 100, 3_600_000, false, 0, 10);
    const window = [1, 2, 3, 4].map(() => w.tryRequest('window'));
    const info = w.tryRequestWithInfo('window', 'client');
    w.addPenalty('penalised', 5);
    w.addToBlacklist('bad');
    out({
      window, info: { allowed: info.allowed, limit: info.limit, remaining: info.remaining },
      penalisedLimit: w.getCurrentLimit('penalised'), denied: w.tryRequest('penalised', 'bad'),
      tokens: w.getTokens('window'), stats: w.getStats(),
    });
  } else if (which === 'host') {
    const w = new RateWarden({ sharedMemory: { name: arg, bucketCount: 1024 } });
    w.createLimiter('shared', 600, 3_600_000);
    // A policy's key, made on first use by whichever process comes first.
    const policy = w.policy('smoke', { maxTokens: 600, refillTimeMs: 3_600_000 });
    let admitted = 0;
    let policyAdmitted = 0;
    for (let i = 0; i < 400; i++) {
      if (w.tryRequest('shared')) admitted++;
      if (policy.tryRequest('one')) policyAdmitted++;
    }
    const size = policy.size;
    await w.close();
    out({ admitted, policyAdmitted, size });
  } else if (which === 'fleet') {
    const { natsFleet } = require(path.join(pkgDir, 'lib', 'fleet.js'));
    const bucket = standInBucket();
    // Two instances on one budget of 10, as two processes would be.
    const wardens = [0, 1].map(() => new RateWarden({ fleet: natsFleet(bucket, { timeoutMs: 5000 }) }));
    for (const w of wardens) w.createLimiter('api', 10, 3_600_000, false, 0, 0, 'api:global');
    const admitted = [0, 0];
    for (let i = 0; i < 8; i++) {
      for (const [n, w] of wardens.entries()) if (await w.acquire('api')) admitted[n]++;
    }
    for (const w of wardens) await w.close();
    const state = JSON.parse(Buffer.from([...bucket.entries.values()].find((e) => !e.key.endsWith('clock')).value).toString());
    out({ admitted, storeTokensAfterClose: state.t });
  } else {
    throw new Error(`unknown case ${which}`);
  }
}

main().catch((err) => { console.error(err); process.exit(1); });
