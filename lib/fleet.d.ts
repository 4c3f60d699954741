// Types of `ratewarden/fleet`: fleet budgets held in the caller's own Redis
// or NATS client and spent in-process from leases.

export interface FleetOptions {
  /** Put in front of every store key. Default: "rlf:". */
  prefix?: string;
  /** The longest, in ms, that one refill or give-back may take. Default: 1000. */
  timeoutMs?: number;
  /**
   * What a store error or a timeout means: 'local' (default) lets this
   * process's own limiter settings decide until the store answers again;
   * 'refuse' refuses the key's requests meanwhile.
   */
  onStoreError?: 'local' | 'refuse';
}

export interface NatsFleetOptions extends FleetOptions {
  /** The bucket opened (and made when missing) when a connection is given. Default: "rate-limits-fleet". */
  bucket?: string;
  /**
   * Age after which the server drops a bucket key, set when the bucket is
   * made (NATS 2.9 has no expiry per key). At least the longest refillTimeMs:
   * a key that old would be full again. Default: 0, none.
   */
  ttlMs?: number;
}

/** A fleet store, to be passed as `new RateWarden({ fleet })`. */
export interface FleetStore {
  readonly kind: 'redis' | 'nats';
  readonly prefix: string;
  readonly timeoutMs: number;
  readonly onStoreError: 'local' | 'refuse';
}

/**
 * A fleet held in Redis through an ioredis client (`Redis` or `Cluster`) or
 * a node-redis client. The client stays the caller's to connect and close.
 * @throws TypeError for anything else, or bad options.
 */
export declare function redisFleet(client: object, options?: FleetOptions): FleetStore;

/**
 * A fleet held in a NATS JetStream key-value bucket: the bucket handle of
 * `@nats-io/kv` (v3), or a connection of `@nats-io/transport-node`.
 * @throws TypeError for anything else, or bad options.
 */
export declare function natsFleet(kvOrConnection: object, options?: NatsFleetOptions): FleetStore;

/** Why a fleet store call failed: a timeout, or the store's own error as `cause`. */
export declare class FleetStoreError extends Error {
  name: 'FleetStoreError';
}
