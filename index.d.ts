// Types of the package entry: `require('ratewarden')` and
// `import { RateWarden } from 'ratewarden'` both give these names.

/** Settings of the Redis store that holds shared token counts. */
export interface RedisOptions {
  /** Server host. Default: the local machine. */
  host?: string;
  /** Server port. Default: 6379. */
  port?: number;
  /** Put in front of every `distributedKey` to make the Redis key. Default: "rl:". */
  prefix?: string;
  /**
   * Limit in milliseconds for connecting and for each command, so that a
   * server that stops answering cannot hold the JavaScript thread for ever.
   * Default: no limit.
   */
  timeoutMs?: number;
  /** Sent with AUTH on every connection. Never shown in any message. */
  password?: string;
  /** ACL user (Redis 6 or later) for AUTH; needs `password`. */
  username?: string;
  /** Database number, sent with SELECT on every connection. Default: the server's (0). */
  db?: number;
  /** What a request does while the store fails: decide by the local bucket, or be refused. Default: 'local'. */
  onStoreError?: 'local' | 'refuse';
}

/** Files for a TLS connection to NATS; giving this object requires TLS. */
export interface NatsTlsOptions {
  /** CA certificates to trust (PEM file). Default: the system's. */
  ca?: string;
  /** Client certificate chain (PEM file); needs `key`. */
  cert?: string;
  /** Private key of `cert` (PEM file). */
  key?: string;
}

/** Settings of the NATS JetStream key-value bucket that holds shared token counts. */
export interface NatsOptions {
  /** Server URL, or several: an array is joined with ",". Default: the local machine, port 4222. */
  servers?: string | readonly string[];
  /** Name of the key-value bucket. Default: "rate-limits". */
  bucket?: string;
  /** Put in front of every `distributedKey` to make the bucket key. Default: "rl_". */
  prefix?: string;
  /** Path of a NATS user credentials file. Default: none. */
  credentials?: string;
  /** Longest wait, in ms, for the connect and for each request to the server. Default: the client library's (5 s). */
  timeoutMs?: number;
  /** User name; with `password`. Not with `token`. */
  user?: string;
  /** Password of `user`. Never shown in any message. */
  password?: string;
  /** Authentication token. Never shown in any message. */
  token?: string;
  /** Require TLS (as a tls:// server URL does), with these files. */
  tls?: NatsTlsOptions;
  /** Wait between reconnection attempts, in ms; they never stop. Default: 2000. */
  reconnectWaitMs?: number;
  /** What a request does while the store fails: be refused, or decide by the local bucket. Default: 'refuse'. */
  onStoreError?: 'local' | 'refuse';
}

/**
 * A host table: the limiters live in a POSIX shared-memory object that every
 * process of this user on the machine maps, so that all of them draw on the
 * same buckets.
 */
export interface SharedMemoryOptions {
  /**
   * Name of the object: 1 to 64 letters, digits, ".", "_" or "-", not
   * starting with ".". The object is /dev/shm/ratewarden.<name>, mode 0600.
   */
  name: string;
  /**
   * Limiters the table holds, fixed when the first process creates it
   * (1 to 67108864). Omitted: whatever the existing object holds, or 16384
   * for a new one. Another number than the object's throws.
   */
  bucketCount?: number;
}

export interface RateWardenOptions {
  /** Initial number of table slots (rounded up to a power of two). At least 1024. Default: 16384. */
  bucketCount?: number;
  /** Share the counts of limiters that have a `distributedKey` through Redis. */
  redis?: RedisOptions;
  /** Share them through NATS JetStream instead (wins when both are given). */
  nats?: NatsOptions;
  /**
   * Keep the limiters in a host table shared by every process on the machine
   * (the top-level `bucketCount` is then unused). Lists and statistics stay
   * per instance.
   */
  sharedMemory?: SharedMemoryOptions;
  /**
   * Put every limiter that has a `distributedKey` under a fleet bucket of
   * that name, held in the store and spent from leases. Make it with
   * `redisFleet()` or `natsFleet()` of `ratewarden/fleet`. Cannot be combined
   * with `redis` or `nats` (TypeError).
   */
  fleet?: import('./lib/fleet').FleetStore;
}

/**
 * What `getStoreStats` adds for a fleet, after the store counters (whose
 * storeErrors, localDecisions and storeRefusals then count fleet refills that
 * failed and the requests decided for want of the store).
 */
export interface FleetStoreStats {
  /** Lease refills answered by the store. */
  leaseRefills: number;
  /** Unspent lease tokens returned to the store. */
  tokensGivenBack: number;
  /** Answers that found a bucket lost by the store (a restart, an eviction) and restored it. */
  storeResets: number;
}

/** What `getRateLimitInfo` reports, in this property order. */
export interface RateLimitInfo {
  /** The ceiling in force (lowered by penalty points); 0 for a key without a limiter. */
  limit: number;
  /** Tokens left; 0 while blocked or for a key without a limiter. */
  remaining: number;
  /**
   * Time of the next refill in milliseconds of the monotonic clock (the one
   * `process.hrtime` reads), not Unix time; 0 for a key without a limiter.
   */
  reset: number;
  /** True while a block started by a refusal runs. */
  blocked: boolean;
  /** Whole seconds (fraction dropped) the block still runs; present only when not 0. */
  retryAfter?: number;
}

/** What `tryRequestWithInfo` reports, in this property order. */
export interface RequestDecision {
  /** Whether the request passed (and took its tokens). */
  allowed: boolean;
  /** The ceiling in force; 0 for a key without a limiter. */
  limit: number;
  /** Tokens left after the decision; 0 while blocked or for a key without a limiter. */
  remaining: number;
  /** As in `getRateLimitInfo`: milliseconds of the monotonic clock, not Unix time. */
  reset: number;
  /**
   * Whole seconds, rounded up, until a request of the same cost can pass: never
   * earlier than it really can. 0 when it passed, and when no wait would help
   * (no limiter, a deny-listed identifier, a cost above the ceiling).
   */
  retryAfter: number;
  /** True while a block started by a refusal runs. */
  blocked: boolean;
}

/** What `getStats` reports, in this property order. */
export interface RateWardenStats {
  totalRequests: number;
  allowedRequests: number;
  blockedRequests: number;
  penalizedRequests: number;
  /** allowedRequests / totalRequests, or 0 before any request. */
  allowRate: number;
  /** blockedRequests / totalRequests, or 0 before any request. */
  blockRate: number;
  /** penalizedRequests / totalRequests, or 0 before any request. */
  penaltyRate: number;
}

/** What `getStoreStats` reports, in this property order; all 0 without a store. */
export interface StoreStats {
  /** Store operations that failed (no answer, a lost connection, an error reply about the server). */
  storeErrors: number;
  /** Requests decided by the local bucket alone because the store failed. */
  localDecisions: number;
  /** Requests refused because the store failed. */
  storeRefusals: number;
  /** Connections to the store made again after one was lost. */
  reconnects: number;
}

/** Token-bucket rate limiting by key; every method is synchronous. */
export interface PolicyOptions {
  /** Tokens of a key's bucket, an integer of at least 0. */
  maxTokens: number;
  /** Window length, or the time to refill a whole bucket, in ms; at least 1. */
  refillTimeMs: number;
  /** Continuous refill instead of whole windows. Default false. */
  slidingWindow?: boolean;
  /** Block after a refusal for lack of tokens, in ms. Default 0: none. */
  blockDurationMs?: number;
  /** Points at which penalties reach their full effect. Default 0: off. */
  maxPenalty?: number;
  /** Keys held at most. Default 1,000,000; on a host table, at most its capacity. */
  maxKeys?: number;
  /** Each key draws from the instance's store under `name + ':' + key`. Default false. */
  distributed?: boolean;
  /** A key's points go once this long has passed without a new penalty. Default: never. */
  penaltyDecayMs?: number;
  /**
   * What a refused request does to its key, besides being refused:
   * - `'none'` (the default): nothing;
   * - `'count'`: it is counted, and decisions and queries report `refusals`,
   *   the key's refusals in a row (an admitted request ends them);
   * - `'renew'`: counted, and the key stays refused until `refillTimeMs` passes
   *   without a request: each refused request starts that wait again;
   * - `'backoff'`: counted, and the nth refusal in a row keeps the key refused
   *   for `refillTimeMs * 2 ** (n - 1)` from then on.
   * A longer block (`blockDurationMs`) is never cut short.
   * @throws Error with `distributed: true` (a store keeps no count of refusals).
   */
  onRefusal?: 'none' | 'count' | 'renew' | 'backoff';
}

/** A policy's decision: on a policy with `onRefusal`, also the key's refusals in a row. */
export interface PolicyDecision extends RequestDecision {
  refusals?: number;
}

/** A policy's info: on a policy with `onRefusal`, also the key's refusals in a row. */
export interface PolicyRateLimitInfo extends RateLimitInfo {
  refusals?: number;
}

/**
 * One limit declared once, made by `warden.policy(name, options)`. Keys are
 * made on first use, start full, and are forgotten once at rest; a key not
 * held answers every query as a fresh key would. Not an export of the module.
 */
export interface Policy {
  readonly name: string;
  /** Keys held now (on a host table, by every process that shares it). */
  readonly size: number;
  /** As given; on a host table, no more than the table's capacity. */
  readonly maxKeys: number;
  tryRequest(key: string, identifier?: string, cost?: number): boolean;
  tryRequestWithInfo(key: string, identifier?: string, cost?: number): PolicyDecision;
  acquire(key: string, identifier?: string, cost?: number): Promise<boolean>;
  getRateLimitInfo(key: string): PolicyRateLimitInfo;
  getTokens(key: string): number;
  /** Points on a key not held make it, full, with the points. */
  addPenalty(key: string, points: number): true;
  removePenalty(key: string, points: number): true;
  /** Gives `cost` (default 1) tokens back, never above the ceiling; false for a key not held. */
  refund(key: string, cost?: number): boolean;
  /** Drops the key's state; whether it was held. */
  forget(key: string): boolean;
}

export declare class RateWarden {
  /**
   * @throws Error "bucketCount must be at least 1024", or a connection
   * failure prefixed "Redis connection failed: " / "NATS connection failed: ".
   * @throws TypeError naming the option, for a `port`, `password`, `username`,
   * `db`, `user`, `token`, `tls`, `reconnectWaitMs` or `onStoreError` of the wrong type.
   * @throws RangeError naming the option, for a `timeoutMs`, `db` or `reconnectWaitMs` out of range.
   */
  constructor(options?: RateWardenOptions);

  /**
   * Creates the limiter of `key`, or starts an existing one afresh with the new
   * settings. The bucket starts full.
   * @param slidingWindow false: the bucket is filled up once per window;
   *   true: tokens come back continuously.
   * @param blockDurationMs refuse the key for this long after a refusal for lack of tokens (0: never).
   * @param maxPenalty points at which penalties lower the ceiling furthest (0: no penalties).
   * @param distributedKey name of a shared count in the configured store ("" or absent: local only).
   * @throws Error "Key cannot be empty", "maxTokens cannot be negative",
   *   "refillTimeMs must be positive", "blockDurationMs cannot be negative".
   */
  createLimiter(
    key: string,
    maxTokens: number,
    refillTimeMs: number,
    slidingWindow?: boolean,
    blockDurationMs?: number,
    maxPenalty?: number,
    distributedKey?: string,
  ): true;
  /** Removes the limiter of `key`, if any. */
  removeLimiter(key: string): true;
  /**
   * Decides one request: false for a deny-listed identifier, true for an
   * allow-listed one, else a token is taken from the limiter of `key`.
   * A key without a limiter is refused. `cost` (a positive safe integer,
   * default 1) tokens are taken all or nothing.
   */
  tryRequest(key: string, identifier?: string, cost?: number): boolean;
  /** Decides one request as `tryRequest` does and reports the key's state right after it. */
  tryRequestWithInfo(key: string, identifier?: string, cost?: number): RequestDecision;
  /** Tokens left as of the last refill, or -1 for a key without a limiter. */
  getTokens(key: string): number;
  /** Ceiling in force, or -1 for a key without a limiter. */
  getCurrentLimit(key: string): number;
  /** Refills the limiter of `key`, then reports it (all zero for a key without a limiter). */
  getRateLimitInfo(key: string): RateLimitInfo;
  /** Adds penalty points; each lowers the ceiling (only for limiters with a `maxPenalty`). */
  addPenalty(key: string, points: number): true;
  /** Takes penalty points away, never below 0. */
  removePenalty(key: string, points: number): true;
  addToWhitelist(identifier: string): true;
  addToBlacklist(identifier: string): true;
  removeFromWhitelist(identifier: string): true;
  removeFromBlacklist(identifier: string): true;
  isWhitelisted(identifier: string): boolean;
  isBlacklisted(identifier: string): boolean;
  /** This instance's own counts, also on a host table (each process counts its own decisions). */
  getStats(): RateWardenStats;
  resetStats(): true;
  /**
   * Counters of the store's failures since construction; with a fleet also
   * `leaseRefills`, `tokensGivenBack` and `storeResets`.
   */
  getStoreStats(): StoreStats & Partial<FleetStoreStats>;
  /**
   * Host tables: when any process last asked `tryRequest` of the limiter of
   * `key`, in milliseconds of the monotonic clock rounded down to the
   * second; -1 without a limiter, and
   * always -1 on an in-process table.
   */
  getLastUsed(key: string): number;
  /** The `sharedMemory.name` of an instance on a host table (own, read-only); absent otherwise. */
  readonly sharedMemory?: string;
  /**
   * Resolves to what `tryRequest` answers, once the fleet lease of `key` is on
   * hand: at once when it is (or when the key has no fleet bucket), otherwise
   * after one refill round trip, without blocking the event loop.
   */
  acquire(key: string, identifier?: string, cost?: number): Promise<boolean>;
  /**
   * Gives unspent lease tokens back, stops refills and destroys what this
   * instance opened itself; a client passed to a fleet stays open. Later
   * calls throw Error "This RateWarden is closed"; a second close does nothing.
   */
  close(): Promise<void>;

  /**
   * The policy `name`: one limit applied to any key on first use. The same
   * name with the same options gives the same object; with other options it
   * throws a TypeError. Names are 1-64 characters of A-Z a-z 0-9 _ . -.
   */
  policy(name: string, options: PolicyOptions): Policy;
  /**
   * Removes the shared-memory object `name`. Processes that map it keep
   * using their mapping until they close; the next `new RateWarden` with that
   * name makes a fresh, empty table. False when there was no such object.
   */
  static unlinkSharedMemory(name: string): boolean;
}
