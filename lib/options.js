'use strict';
// The constructor's options, read and checked here before the add-on sees
// them: the add-on's constructor calls `readOptions(options, checkName)`
// first, builds a Redis storage from what it answers, and only then calls
// `readNats(options)`, so that a Redis failure leaves `nats` unread. Each key
// is read once, in this order; a key counts as present when `in` finds it
// (inherited keys too), and a getter's or a proxy's throw goes through as it
// is. What reaches the add-on is plain data: numbers, strings, booleans,
// and the fleet store with its wake function.

const DEFAULT_BUCKET_COUNT = 16384;
const MIN_BUCKET_COUNT = 1024;
const BUCKET_COUNT_LIMIT = 4294967296;
const MAX_SHARED_BUCKETS = 67108864;
// poll() and the socket time limits count in an int of milliseconds.
const MAX_MS = 2147483647;
const FLEET_BRAND = Symbol.for('ratewarden.fleet');

// Functions pass every test for an object; null does not.
function isObject(value) {
  return (typeof value === 'object' && value !== null) || typeof value === 'function';
}

// `object[name]` when `in` finds it, else undefined.
function read(object, name) {
  return name in object ? object[name] : undefined;
}

// Wrong types are ignored for the original options: their defaults stand.
function stringOr(object, name, fallback) {
  const value = read(object, name);
  return typeof value === 'string' ? value : fallback;
}

function noNul(text, what) {
  // The C APIs would cut the text there and connect to what comes before.
  if (text.includes('\0')) throw new TypeError(`${what} must not contain a NUL byte`);
  return text;
}

// The options added beside the original ones are strict: the wrong type
// throws a TypeError naming the option; undefined is absent.
function strictString(object, owner, name) {
  const value = read(object, name);
  if (value === undefined) return undefined;
  if (typeof value !== 'string') throw new TypeError(`${owner}.${name} must be a string`);
  return noNul(value, `${owner}.${name}`);
}

function wholeNumber(object, owner, name, max) {
  const value = read(object, name);
  if (value === undefined) return undefined;
  if (typeof value !== 'number') throw new TypeError(`${owner}.${name} must be a number`);
  if (!(value >= 0 && value <= max && Math.trunc(value) === value)) {
    throw new RangeError(`${owner}.${name} must be a whole number from 0 to ${max}`);
  }
  return value;
}

// Only a positive finite number counts; a finite one beyond what the system
// can wait is refused here rather than by the operating system.
function timeout(object, owner) {
  const value = read(object, 'timeoutMs');
  if (typeof value !== 'number') return 0;
  if (Number.isFinite(value) && value > MAX_MS) {
    throw new RangeError(`${owner}.timeoutMs must be at most 2147483647 (about 24.8 days)`);
  }
  return value > 0 && Number.isFinite(value) ? value : 0;
}

// Undefined leaves the store's own default ('local' for Redis, 'refuse' for NATS).
function storeErrorPolicy(object, owner) {
  const value = read(object, 'onStoreError');
  if (value === undefined) return undefined;
  if (value !== 'local' && value !== 'refuse') throw new TypeError(`${owner}.onStoreError must be 'local' or 'refuse'`);
  return value;
}

function bucketCountOf(options) {
  const value = read(options, 'bucketCount');
  if (typeof value !== 'number') return DEFAULT_BUCKET_COUNT;
  const count = Number.isFinite(value) ? Math.trunc(value) : 0;
  if (count < MIN_BUCKET_COUNT) throw new Error('bucketCount must be at least 1024');
  if (count >= BUCKET_COUNT_LIMIT) throw new Error('bucketCount must be below 4294967296');
  return count;
}

// `sharedMemory: { name, bucketCount }`. A mistyped value throws rather than
// falling back to an in-process table: each process would then limit alone
// and the host would admit several times the budget without a sign.
function sharedMemoryOf(options, checkName) {
  const value = read(options, 'sharedMemory');
  if (value === undefined) return undefined;
  if (typeof value !== 'object' || value === null) {
    throw new TypeError('sharedMemory must be an object: { name, bucketCount }');
  }
  const name = value.name;
  if (typeof name !== 'string') throw new TypeError('sharedMemory.name must be a string');
  checkName(name);
  const count = read(value, 'bucketCount');
  if (count === undefined) return { name, bucketCount: 0 };  // 0: whatever the object holds
  if (typeof count !== 'number' || !(count >= 1) || count > MAX_SHARED_BUCKETS || Math.trunc(count) !== count) {
    throw new Error('sharedMemory.bucketCount must be a whole number from 1 to 67108864');
  }
  return { name, bucketCount: count };
}

// `fleet` must be a store made by redisFleet() or natsFleet(), and rules out
// the redis and nats options. One of the wrong type is ignored, like every
// option; an object that is not a fleet store is a mistake worth saying.
function fleetOf(options) {
  const fleet = read(options, 'fleet');
  if (!isObject(fleet) || typeof fleet === 'function') return undefined;
  const brand = fleet[FLEET_BRAND];
  const wake = fleet.wake;
  if (brand !== true || typeof wake !== 'function') {
    throw new TypeError('fleet must be made by redisFleet() or natsFleet() of ratewarden/fleet');
  }
  for (const other of ['redis', 'nats']) {
    if (isObject(read(options, other))) throw new TypeError('fleet cannot be combined with the redis or nats option');
  }
  return { store: fleet, wake };
}

function redisOf(o) {
  const host = noNul(stringOr(o, 'host', '127.0.0.1'), 'redis.host');
  let port = 6379;
  const portValue = read(o, 'port');
  // A port in a string (as environment variables give it) once fell back to
  // 6379 in silence: another server.
  if (portValue !== undefined) {
    if (typeof portValue !== 'number') throw new TypeError('redis.port must be a number');
    port = portValue | 0;  // a signed 32-bit integer, the fraction dropped, no range test
  }
  const prefix = stringOr(o, 'prefix', 'rl:');
  const timeoutMs = timeout(o, 'redis');
  const username = strictString(o, 'redis', 'username');
  const password = strictString(o, 'redis', 'password');
  if (username !== undefined && password === undefined) throw new TypeError('redis.username needs redis.password');
  const db = wholeNumber(o, 'redis', 'db', MAX_MS);
  const onStoreError = storeErrorPolicy(o, 'redis');
  return { host, port, prefix, timeoutMs, username, password, db, onStoreError };
}

// A string is taken as it is; an array is joined with "," in index order.
function serversOf(o) {
  const value = read(o, 'servers');
  if (typeof value === 'string') return value;
  if (!Array.isArray(value)) return 'nats://127.0.0.1:4222';
  const length = value.length;
  const parts = [];
  for (let i = 0; i < length; i++) {
    const item = value[i];
    if (typeof item !== 'string') throw new TypeError('A string was expected');
    parts.push(item);
  }
  return parts.join(',');
}

function tlsOf(o) {
  const tls = read(o, 'tls');
  if (tls === undefined) return undefined;
  if (!isObject(tls)) throw new TypeError('nats.tls must be an object');
  const ca = strictString(tls, 'nats.tls', 'ca');
  const cert = strictString(tls, 'nats.tls', 'cert');
  const key = strictString(tls, 'nats.tls', 'key');
  if ((cert === undefined) !== (key === undefined)) throw new TypeError('nats.tls.cert and nats.tls.key go together');
  return { ca: ca ?? '', cert: cert ?? '', key: key ?? '' };
}

function natsOf(o) {
  const servers = noNul(serversOf(o), 'nats.servers');
  const bucket = stringOr(o, 'bucket', 'rate-limits');
  const prefix = stringOr(o, 'prefix', 'rl_');
  const credentials = stringOr(o, 'credentials', '');
  const timeoutMs = timeout(o, 'nats');
  const user = strictString(o, 'nats', 'user');
  const password = strictString(o, 'nats', 'password');
  const token = strictString(o, 'nats', 'token');
  if (password !== undefined && user === undefined) throw new TypeError('nats.password needs nats.user');
  if (user !== undefined && token !== undefined) throw new TypeError('nats.user and nats.token cannot be used together');
  const tls = tlsOf(o);
  const reconnectWaitMs = wholeNumber(o, 'nats', 'reconnectWaitMs', MAX_MS);
  const onStoreError = storeErrorPolicy(o, 'nats');
  return { servers, bucket, prefix, credentials, timeoutMs, user, password, token, tls, reconnectWaitMs, onStoreError };
}

// Everything up to the Redis storage: { bucketCount, sharedMemory, fleet,
// redis }, each but the first undefined when not asked for.
function readOptions(options, checkName) {
  const checked = { bucketCount: DEFAULT_BUCKET_COUNT, sharedMemory: undefined, fleet: undefined, redis: undefined };
  if (!isObject(options)) return checked;
  checked.bucketCount = bucketCountOf(options);
  checked.sharedMemory = sharedMemoryOf(options, checkName);
  checked.fleet = fleetOf(options);
  if (checked.fleet && checked.sharedMemory) {
    // Fleet leases live in the in-process entries; a host table has none.
    throw new TypeError('fleet cannot be combined with the sharedMemory option');
  }
  if (checked.fleet) return checked;
  const redis = read(options, 'redis');
  if (isObject(redis)) checked.redis = redisOf(redis);
  return checked;
}

// The NATS settings, once a Redis storage (if any) exists; undefined for none.
function readNats(options) {
  if (!isObject(options)) return undefined;
  const nats = read(options, 'nats');
  return isObject(nats) ? natsOf(nats) : undefined;
}

module.exports = { readOptions, readNats };
