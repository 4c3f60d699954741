// Types of `ratewarden/http`: rate limiting of HTTP requests for node:http,
// Express/Connect, Fastify and Koa.
import type { IncomingHttpHeaders, ServerResponse } from 'node:http';
import type { RateWarden, Policy } from '../index';

/** What the helper reads of a request by default; node:http, Express and Fastify requests and Koa contexts all fit. */
export interface HttpRequestLike {
  /** The client address the framework settled (Express, Fastify and Koa, honouring their proxy settings). */
  readonly ip?: string;
  readonly socket?: { readonly remoteAddress?: string };
  readonly headers: IncomingHttpHeaders;
}

/** What the default refusal of a Fastify hook uses of a reply. */
export interface FastifyReplyLike {
  header(key: string, value: any): unknown;
  getHeader(key: string): unknown;
  code(statusCode: number): unknown;
  type(contentType: string): unknown;
  send(payload?: any): unknown;
}

/** The outcome of one request, as `decide` returns it and a refusal handler receives it. */
export interface RateLimitDecision {
  /** True: the request goes on. */
  allowed: boolean;
  /** Set (with allowed true and nothing else) when `skip` passed the request. */
  skipped?: true;
  /** The RateWarden key of the client's limiter: policy name, ":", client key. */
  key?: string;
  /** What the `key` function (or the address rule) gave. */
  clientKey?: string;
  /** What was given to the core for the allow- and deny-lists. */
  identifier?: string;
  /** Tokens the request took (or asked for). */
  cost?: number;
  /** The ceiling in force (lowered by penalty points). */
  limit?: number;
  /** Tokens left (0 while blocked). */
  remaining?: number;
  /** Seconds until the bucket is full again, rounded up (past the block, while blocked). */
  resetSeconds?: number;
  /** Seconds within which no more than `remaining` can be used (the `w` of draft-12); undefined under continuous refill. */
  windowSeconds?: number;
  /** True while a block started by a refusal runs. */
  blocked?: boolean;
  /** Whole seconds the client must wait, rounded up; set when refused for tokens or blocked, unless no wait would help. */
  retryAfter?: number;
  /** Why a refused request was refused. */
  reason?: 'blocked' | 'blacklisted' | 'limited' | 'unknown-address';
  /** The RateLimit-Policy member of the client's tier. */
  policy?: string;
}

/** A number fixed for the gate, or a function of the request that gives it (perhaps as a promise). */
export type PerRequest<Req, T> = T | ((req: Req) => T | Promise<T>);

export interface RateLimitOptions<Req = HttpRequestLike, Res = ServerResponse> {
  /** Names the policy in the fields and prefixes the RateWarden keys: 1 to 64 printable ASCII characters. Default: "default". */
  name?: string;
  /** Tokens of a client's bucket (the quota); a function is read once per client, when its limiter is made. */
  maxTokens: PerRequest<Req, number>;
  /** Length of the refill window in milliseconds; a function is read once per client. */
  refillTimeMs: PerRequest<Req, number>;
  /** false (default): the bucket fills up once per window; true: tokens come back continuously. */
  slidingWindow?: boolean;
  /** Refuse a client for this long after a refusal for lack of tokens. Default: 0 (never). */
  blockDurationMs?: number;
  /** Penalty points at which the ceiling is lowest. Default: 0 (no penalties). */
  maxPenalty?: number;
  /** Penalty points are taken off after this long without a new penalty (Infinity: never). Default: 3,600,000 (an hour). */
  penaltyDecayMs?: number;
  /** Clients tracked at most; past it the longest idle is removed, which forgives it. Default: 100,000. */
  maxClients?: number;
  /** Shared count of each client in the RateWarden's store: a string prefix, or a function giving the whole name. */
  distributedKey?: string;
  /** Client key of a request; null refuses it as unidentified. Default: the client address, IPv6 grouped by /56. */
  key?: (req: Req) => string | null | Promise<string | null>;
  /** Identifier for the allow- and deny-lists ("" consults neither; null refuses). Default: the client address. */
  identifier?: (req: Req) => string | null | Promise<string | null>;
  /** Tokens a request takes, all or nothing: a positive integer or a function of the request. Default: 1. */
  cost?: PerRequest<Req, number>;
  /** Lets a request through untouched (no token, no fields) when it returns true; false or undefined do not; any other value fails the request. */
  skip?: (req: Req) => boolean | undefined | Promise<boolean | undefined>;
  /**
   * Answers a refused request instead of the default. The fields are already
   * set. Express: (req, res, decision, next); Fastify: (request, reply,
   * decision); Koa: (ctx, decision, next); node:http: (req, res, decision).
   */
  handler?: (...args: any[]) => unknown;
  /** node:http (`admit`): answers a request whose key, identifier, cost or skip function threw. Default: status 500. */
  onError?: (err: unknown, req: Req, res: Res) => unknown;
  /** Status for deny-listed clients. Default: 403. */
  deniedStatus?: number;
  /** 'draft-12' (also true, the default), 'draft-11', 'draft-8', 'draft-7', 'draft-6', or false for no RateLimit-Policy and RateLimit. */
  standardHeaders?: 'draft-12' | 'draft-11' | 'draft-8' | 'draft-7' | 'draft-6' | boolean;
  /** Also send X-RateLimit-Limit, -Remaining and -Reset (Unix seconds). Default: false. */
  legacyHeaders?: boolean;
  /** The gate's clock in milliseconds of the monotonic clock (monotonicNow); for tests. */
  clock?: () => number;
}

/** Koa-like context: what the Koa face uses. */
export interface KoaContextLike extends HttpRequestLike {
  get(field: string): string;
  set(field: string, value: string): void;
  response: { get(field: string): string };
  status: number;
  type: string;
  body: unknown;
}

/** Express/Connect middleware, with the other faces of the same gate. */
export interface RateLimitMiddleware<Req = HttpRequestLike, Res = ServerResponse> {
  (req: Req, res: Res, next: (err?: unknown) => void): void;
  /** Fastify `onRequest` hook. */
  onRequest(request: Req, reply: FastifyReplyLike, done: (err?: Error) => void): void;
  /** Koa middleware. */
  koa(ctx: KoaContextLike, next: () => Promise<unknown>): unknown;
  /** node:http: sets the fields, answers refusals and failures; true when the request may go on. */
  admit(req: Req, res: ServerResponse): boolean;
  /**
   * The same, waiting first for one refill when the RateWarden has a fleet
   * and the client's lease is empty; resolves to what admit() returns.
   */
  admitAsync(req: Req, res: ServerResponse): Promise<boolean>;
  /** Takes the request's tokens and reports, without touching any response. Throws what a request function throws. */
  decide(req: Req): RateLimitDecision;
  /** The same as a promise: for gates whose request functions return promises (decide then returns one too), and on a fleet. */
  decideAsync(req: Req): Promise<RateLimitDecision>;
  /** Field names and values for a decision. */
  headers(decision: RateLimitDecision): Array<[string, string]>;
  /** Forgets every client at rest now (the add-on also does so as requests come); returns how many. */
  sweep(): number;
  /** Penalty points for the limiter of a request or of a client key; they decay after penaltyDecayMs without another. */
  addPenalty(reqOrClientKey: Req | string, points: number): true;
  removePenalty(reqOrClientKey: Req | string, points: number): true;
  /** name + ':' + client key of a request or of a client key; null for a request without a client. */
  limiterKey(reqOrClientKey: Req | string): string | null;
  /** The policy whose keys are the gate's clients (the first tier's, for a gate with tiers). */
  readonly policy: Policy | undefined;
  /** The gate behind the faces. */
  readonly gate: RateLimitGate;
  /** Number of clients the gate's policies hold. */
  readonly size: number;
}

/** One policy in front of HTTP requests, free of any framework. */
export declare class RateLimitGate {
  constructor(warden: RateWarden, options: RateLimitOptions<any, any>);
  decide(req: unknown): RateLimitDecision;
  /** decide(), after one refill of an empty fleet lease. */
  decideAsync(req: unknown): Promise<RateLimitDecision>;
  /** Whether the RateWarden has a fleet: the framework faces then wait for empty leases. */
  readonly fleet: boolean;
  sweep(): number;
  readonly size: number;
  readonly policy: Policy | undefined;
}

export declare function rateLimit<Req = HttpRequestLike, Res = ServerResponse>(
  warden: RateWarden,
  options: RateLimitOptions<Req, Res>,
): RateLimitMiddleware<Req, Res>;
/** The same with a private in-process RateWarden. */
export declare function rateLimit<Req = HttpRequestLike, Res = ServerResponse>(
  options: RateLimitOptions<Req, Res>,
): RateLimitMiddleware<Req, Res>;

/** The canonical client address of a request (`req.ip` when set, else the peer; IPv4-mapped as IPv4), or null when none parses. */
export declare function clientAddress(req: HttpRequestLike): string | null;
/** The canonical text of an IPv4 or IPv6 address, or null when the text is none. */
export declare function normalizeAddress(address: string): string | null;
/** An IPv4 address whole; an IPv6 address as its /56 prefix ("2001:db8:ab:cd00::/56"); null when the text is no address. */
export declare function addressKey(address: string): string | null;
/** Milliseconds of the monotonic clock that `getRateLimitInfo().reset` is a reading of. */
export declare function monotonicNow(): number;
