// Types of `ratewarden/http`: rate limiting of HTTP requests for node:http,
// Express/Connect and Fastify.
import type { IncomingHttpHeaders, ServerResponse } from 'node:http';
import type { RateWarden } from '../index';

/** What the helper reads of a request by default; node:http, Express and Fastify requests all fit. */
export interface HttpRequestLike {
  /** The client address the framework settled (Express and Fastify, honouring their proxy settings). */
  readonly ip?: string;
  readonly socket?: { readonly remoteAddress?: string };
  readonly headers: IncomingHttpHeaders;
}

/** What the default refusal of a Fastify hook uses of a reply. */
export interface FastifyReplyLike {
  header(key: string, value: any): unknown;
  code(statusCode: number): unknown;
  type(contentType: string): unknown;
  send(payload?: any): unknown;
}

/** The outcome of one request, as `decide` returns it and a refusal handler receives it. */
export interface RateLimitDecision {
  /** True: the request goes on. */
  allowed: boolean;
  /** The RateWarden key of the client's limiter: policy name, ":", client key. */
  key: string;
  /** What the `key` function (or the address rule) gave. */
  clientKey: string;
  /** What was given to `tryRequest` for the allow- and deny-lists. */
  identifier: string;
  /** The ceiling in force (lowered by penalty points). */
  limit: number;
  /** Tokens left (0 while blocked). */
  remaining: number;
  /** Seconds until the next refill, rounded up (past the block, while blocked). */
  resetSeconds: number;
  /** True while a block started by a refusal runs. */
  blocked: boolean;
  /** Whole seconds to wait, rounded up and at least 1; set when refused or blocked. */
  retryAfter?: number;
  /** Why a refused request was refused. */
  reason?: 'blocked' | 'blacklisted' | 'limited';
}

export interface RateLimitOptions<Req = HttpRequestLike, Res = ServerResponse> {
  /** Names the policy in the headers and prefixes the RateWarden keys. Default: "default". */
  name?: string;
  /** Tokens of a client's bucket (the quota of the policy). */
  maxTokens: number;
  /** Length of the refill window in milliseconds. */
  refillTimeMs: number;
  /** false (default): the bucket fills up once per window; true: tokens come back continuously. */
  slidingWindow?: boolean;
  /** Refuse a client for this long after a refusal for lack of tokens. Default: 0 (never). */
  blockDurationMs?: number;
  /** Penalty points at which the ceiling is lowest. Default: 0 (no penalties). */
  maxPenalty?: number;
  /**
   * Shared count of each client in the RateWarden's store: a string is put in
   * front of the client key; a function gives the whole name (return the
   * same name for every client to share one budget among all of them).
   */
  distributedKey?: string | ((clientKey: string, req: Req) => string);
  /** Key of a request. Default: the client address, IPv6 grouped by /56. */
  key?: (req: Req) => string;
  /** Identifier for the allow- and deny-lists. Default: the client address. */
  identifier?: (req: Req) => string;
  /**
   * Answers a refused request instead of the default 429 with a short JSON
   * body. The rate-limit headers are already set. For a Fastify hook it
   * receives the Fastify request and reply.
   */
  handler?: (req: Req, res: Res, decision: RateLimitDecision, next?: (err?: unknown) => void) => unknown;
  /** Send RateLimit-Policy and RateLimit. Default: true. */
  standardHeaders?: boolean;
  /** Also send X-RateLimit-Limit, -Remaining and -Reset (Unix seconds). Default: false. */
  legacyHeaders?: boolean;
}

/** Express/Connect middleware, with the other faces of the same gate. */
export interface RateLimitMiddleware<Req = HttpRequestLike, Res = ServerResponse> {
  (req: Req, res: Res, next: (err?: unknown) => void): void;
  /** Fastify `onRequest` hook. */
  onRequest(request: Req, reply: FastifyReplyLike, done: (err?: Error) => void): void;
  /** node:http: sets the headers, answers 429 when refused; true when the request may go on. */
  admit(req: Req, res: ServerResponse): boolean;
  /** Takes a token for the request and reports, without touching any response. */
  decide(req: Req): RateLimitDecision;
  /** Header names and values for a decision. */
  headers(decision: RateLimitDecision): Array<[string, string]>;
  /** Removes the limiters idle long enough to be full again, unblocked and without points; returns how many. */
  sweep(now?: number, max?: number): number;
  /** Penalty points for the limiter of a request or of a client key, kept through sweeps. */
  addPenalty(reqOrClientKey: Req | string, points: number): true;
  removePenalty(reqOrClientKey: Req | string, points: number): true;
  /** The RateWarden key of a request or of a client key. */
  limiterKey(reqOrClientKey: Req | string): string;
  /** Number of limiters the gate keeps in the RateWarden. */
  readonly size: number;
}

export declare function rateLimit<Req = HttpRequestLike, Res = ServerResponse>(
  warden: RateWarden,
  options: RateLimitOptions<Req, Res>,
): RateLimitMiddleware<Req, Res>;

/** The client address of a request: `req.ip` when set, else the peer; IPv4-mapped IPv6 as IPv4. */
export declare function clientAddress(req: HttpRequestLike): string;
/** An IPv4 address unchanged; an IPv6 address as its /56 prefix ("2001:db8:ab:cd00::/56"). */
export declare function addressKey(address: string): string;
/** Milliseconds of the monotonic clock that `getRateLimitInfo().reset` is a reading of. */
export declare function monotonicNow(): number;
