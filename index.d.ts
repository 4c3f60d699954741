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

/** Token-bucket rate limiting by key; every method is synchronous. */
export declare class RateWarden {
  /**
   * @throws Error "bucketCount must be at least 1024", or a connection
   * failure prefixed "Redis connection failed: " / "NATS connection failed: ".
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
   * A key without a limiter is refused.
   */
  tryRequest(key: string, identifier?: string): boolean;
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
   * Host tables: when any process last asked `tryRequest` of the limiter of
   * `key`, in milliseconds of the monotonic clock; -1 without a limiter, and
   * always -1 on an in-process table.
   */
  getLastUsed(key: string): number;
  /**
   * Lets go of the table; a host table is unmapped (the object stays for the
   * other processes). A second close does nothing; any other call afterwards
   * throws "This RateWarden is closed".
   */
  close(): void;
  /**
   * Removes the shared-memory object `name`. Processes that map it keep
   * using their mapping until they close; the next `new RateWarden` with that
   * name makes a fresh, empty table. False when there was no such object.
   */
  static unlinkSharedMemory(name: string): boolean;
}
