// Types of `ratewarden/fastify-rate-limit`: @fastify/rate-limit 11's plugin,
// counted by the add-on.
import type { FastifyPluginCallback, FastifyRequest, preHandlerAsyncHookHandler } from 'fastify';
import type { RateWarden } from '../../index';

declare module 'fastify' {
  interface FastifyInstance {
    /** A limiter to call from a handler: counts the request (or reads with { increment: false }). */
    createRateLimit(options?: fastifyRateLimit.CreateRateLimitOptions): (
      req: FastifyRequest, callOptions?: { increment?: boolean; refund?: boolean },
    ) => Promise<fastifyRateLimit.RateLimitResult>;
    /** A hook that limits the routes it is given to. */
    rateLimit(options?: fastifyRateLimit.RateLimitOptions): preHandlerAsyncHookHandler;
  }
  interface FastifyContextConfig {
    rateLimit?: fastifyRateLimit.RateLimitOptions | false;
  }
}

declare namespace fastifyRateLimit {
  type Awaitable<T> = T | Promise<T>;

  export interface errorResponseBuilderContext {
    statusCode: number;
    ban: boolean;
    after: string;
    max: number;
    ttl: number;
  }

  export type RateLimitResult =
    | { isAllowed: true; key: string }
    | {
      isAllowed: false; key: string; max: number; timeWindow: number; remaining: number;
      ttl: number; ttlInSeconds: number; isExceeded: boolean; isBanned: boolean;
    };

  export interface CreateRateLimitOptions {
    /** Refused: pass a `warden` with a fleet or a host table instead. */
    store?: never;
    skipOnError?: boolean;
    /** Requests a client may make in a window. Default: 1000. A function is read when a client's window opens. */
    max?: number | ((req: FastifyRequest, key: string) => Awaitable<number>);
    /** The window: milliseconds, or a duration such as '1 minute'. Default: 60,000. */
    timeWindow?: number | string | ((req: FastifyRequest, key: string) => Awaitable<number>);
    allowList?: string[] | ((req: FastifyRequest, key: string) => Awaitable<boolean>);
    keyGenerator?: (req: FastifyRequest) => Awaitable<string | number>;
    /** Bits of an IPv6 address that name a client. Default: 64. */
    ipv6Subnet?: number;
    /** Refusals past the limit after which a client gets 403. */
    ban?: number;
  }

  export type RateLimitHook = 'onRequest' | 'preParsing' | 'preValidation' | 'preHandler';

  export interface RateLimitOptions extends CreateRateLimitOptions {
    hook?: RateLimitHook;
    /** Keys held at most. Default: 5000. */
    cache?: number;
    continueExceeding?: boolean;
    exponentialBackoff?: boolean;
    onBanReach?: (req: FastifyRequest, key: string) => void;
    onExceeding?: (req: FastifyRequest, key: string) => void;
    onExceeded?: (req: FastifyRequest, key: string) => void;
    groupId?: string;
    errorResponseBuilder?: (req: FastifyRequest, context: errorResponseBuilderContext) => object;
    enableDraftSpec?: boolean;
  }

  export interface RateLimitPluginOptions extends RateLimitOptions {
    global?: boolean;
    /** Refused: pass a `warden` with a fleet or a host table instead. */
    redis?: never;
    /** Prefix of the policy names on the warden. */
    nameSpace?: string;
    addHeaders?: Partial<Record<'x-ratelimit-limit' | 'x-ratelimit-remaining' | 'x-ratelimit-reset' | 'ratelimit-limit'
      | 'ratelimit-remaining' | 'ratelimit-reset' | 'retry-after', boolean>>;
    addHeadersOnExceeding?: Partial<Record<'x-ratelimit-limit' | 'x-ratelimit-remaining' | 'x-ratelimit-reset'
      | 'ratelimit-limit' | 'ratelimit-remaining' | 'ratelimit-reset', boolean>>;
    /** The RateWarden that holds the counts (a host table, a fleet). Default: a private in-process one. */
    warden?: RateWarden;
  }

  export const fastifyRateLimit: FastifyPluginCallback<RateLimitPluginOptions>;
  /** The client key of an address: IPv4 whole, IPv6 as the first address of its ipv6Subnet network. */
  export function normalizeIP(ip: string, ipv6Subnet?: number): string | null;
  export { fastifyRateLimit as default };
}

type Plugin = FastifyPluginCallback<fastifyRateLimit.RateLimitPluginOptions>;
/** The plugin: register it once, and it limits every route of the app. */
declare function fastifyRateLimit(...params: Parameters<Plugin>): ReturnType<Plugin>;
export = fastifyRateLimit;
