// Types of `ratewarden/express-rate-limit`: express-rate-limit 8's
// rateLimit(options), counted by the add-on.
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { RateWarden } from '../../index';

declare namespace rateLimit {

/** What the middleware sets on the request (as `req.rateLimit` by default). */
export interface RateLimitInfo {
  limit: number;
  used: number;
  remaining: number;
  resetTime: Date | undefined;
  key: string;
}

export interface ClientRateLimitInfo {
  totalHits: number;
  resetTime: Date | undefined;
}

export type Awaitable<T> = T | Promise<T>;
/** A value, or a function of the request and response that gives it (perhaps as a promise). */
export type ValueOrFunction<Req, Res, T> = T | ((request: Req, response: Res) => Awaitable<T>);

export interface Options<Req = any, Res = any> {
  /** The window in milliseconds. Default: 60,000. */
  windowMs: number;
  /** Requests a client may make in a window. Default: 5. A function is read when a client's window opens. */
  limit: ValueOrFunction<Req, Res, number>;
  /** @deprecated express-rate-limit's older name of `limit`. */
  max: ValueOrFunction<Req, Res, number>;
  /** The body of a refusal. Default: "Too many requests, please try again later." */
  message: any;
  /** The status of a refusal. Default: 429. */
  statusCode: number;
  /** X-RateLimit-Limit, -Remaining and -Reset. Default: true. */
  legacyHeaders: boolean;
  /** @deprecated The older name of `legacyHeaders`. */
  headers: boolean;
  /** The IETF draft's fields: true ('draft-6'), 'draft-6', 'draft-7', 'draft-8', or false (the default). */
  standardHeaders: boolean | 'draft-6' | 'draft-7' | 'draft-8';
  /** The policy's name in draft-8 fields. Default: "<limit>-in-<window>". */
  identifier: ValueOrFunction<Req, Res, string>;
  /** Seconds in the Retry-After of a refusal. Default: those until the window ends. */
  retryAfter: ValueOrFunction<Req, Res, number | undefined>;
  /** The request property for RateLimitInfo. Default: "rateLimit". */
  requestPropertyName: string;
  /** Gives back the request of a response that failed (requestWasSuccessful false). */
  skipFailedRequests: boolean;
  /** Gives back the request of a response that succeeded. */
  skipSuccessfulRequests: boolean;
  /** The client key. Default: the client address, IPv6 by its ipv6Subnet. */
  keyGenerator: (request: Req, response: Res) => Awaitable<string>;
  /** Bits of an IPv6 address that name a client: 32 to 64, or false for the whole address. Default: 56. */
  ipv6Subnet: number | false | ((request: Req, response: Res) => Awaitable<number | false>);
  /** Answers a refused request. */
  handler: (request: Req, response: Res, next: (err?: unknown) => void, optionsUsed: any) => unknown;
  /** A truthy value lets the request through uncounted. */
  skip: (request: Req, response: Res) => Awaitable<unknown>;
  /** Whether a response counts as a success. Default: status below 400. */
  requestWasSuccessful: (request: Req, response: Res) => Awaitable<boolean>;
  /** Accepted for express-rate-limit's sake; the face's own checks always run. */
  validate: boolean | Record<string, boolean>;
  /** Lets requests through, unlimited, when the limiter fails. Default: false. */
  passOnStoreError: boolean;
  /** Where passOnStoreError logs. Default: console. */
  logger: { error(...args: any[]): void; warn(...args: any[]): void };
  /** Refused: express-rate-limit's stores; pass a `warden` instead. */
  store?: never;
  /** The RateWarden that holds the counts (a host table, a fleet). Default: a private in-process one. */
  warden: RateWarden;
}

/** Express middleware, with express-rate-limit's methods. */
export interface RateLimitRequestHandler<Req = IncomingMessage, Res = ServerResponse> {
  (request: Req, response: Res, next: (err?: unknown) => void): void;
  /** Forgets a client: its next request opens a new window. */
  resetKey(key: string): void;
  /** A client's hits and the end of its window, or undefined when it has none. */
  getKey(key: string): Promise<ClientRateLimitInfo | undefined>;
}

  export { rateLimit, rateLimit as default };
  /** The key of a client address: IPv4 whole, IPv6 as its network ("2001:db8::/56"), or whole with false. */
  export function ipKeyGenerator(ip: string, ipv6Subnet?: number | false): string;
}

/** Express middleware that limits each client to `limit` requests a `windowMs`, as express-rate-limit does. */
declare function rateLimit<Req = any, Res = any>(options?: Partial<rateLimit.Options<Req, Res>>): rateLimit.RateLimitRequestHandler<Req, Res>;
export = rateLimit;
