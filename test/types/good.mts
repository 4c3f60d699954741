// Correct use, as an ES module: must compile.
import { RateWarden, type RateLimitInfo, type RateWardenStats, type RateWardenOptions, type RequestDecision, type StoreStats, type Policy, type PolicyOptions } from 'ratewarden';
import entry from 'ratewarden';
import { rateLimit, clientAddress, addressKey, monotonicNow, type RateLimitDecision } from 'ratewarden/http';
import { redisFleet, natsFleet, type FleetStore } from 'ratewarden/fleet';
import fastifyRateLimit from 'ratewarden/fastify-rate-limit';
import expressDefault, { rateLimit as expressRateLimit, ipKeyGenerator, type RateLimitInfo as ExpressInfo } from 'ratewarden/express-rate-limit';
import http from 'node:http';
import express from 'express';
import Fastify from 'fastify';

const options: RateWardenOptions = {
  bucketCount: 4096,
  redis: { host: '127.0.0.1', port: 6379, prefix: 'rl:', timeoutMs: 500 },
  nats: { servers: ['nats://127.0.0.1:4222', 'nats://127.0.0.1:4223'], bucket: 'rate-limits', prefix: 'rl_', credentials: '/x.creds', timeoutMs: 250 },
};
const w: RateWarden = new RateWarden();
new RateWarden(options);
const host = new RateWarden({ sharedMemory: { name: 'api', bucketCount: 65536 } });
const lastUsed: number = host.getLastUsed('k');
host.close();
const unlinked: boolean = RateWarden.unlinkSharedMemory('api');
new entry.RateWarden({ nats: { servers: 'nats://127.0.0.1:4222' } });
new RateWarden({ redis: { password: 'p', username: 'u', db: 2, onStoreError: 'refuse' } });
new RateWarden({
  nats: { user: 'u', password: 'p', tls: { ca: '/ca.pem', cert: '/c.pem', key: '/k.pem' }, reconnectWaitMs: 500, onStoreError: 'local' },
});
new RateWarden({ nats: { token: 't', tls: {} } });

const created: true = w.createLimiter('api', 10, 1000);
w.createLimiter('api', 10, 1000, true, 5000, 3, 'shared:api');
const ok: boolean = w.tryRequest('api');
w.tryRequest('api', '203.0.113.7');
w.tryRequest('api', undefined, 5);
const decision: RequestDecision = w.tryRequestWithInfo('api', '203.0.113.7', 2);
const retryAfter: number = decision.retryAfter;
const tokens: number = w.getTokens('api') + w.getCurrentLimit('api');
const info: RateLimitInfo = w.getRateLimitInfo('api');
const { limit, remaining, reset, blocked } = info;
const retry: number | undefined = info.retryAfter;
w.addPenalty('api', 2);
w.removePenalty('api', 1);
w.addToWhitelist('a'); w.addToBlacklist('b'); w.removeFromWhitelist('a'); w.removeFromBlacklist('b');
const listed: boolean = w.isWhitelisted('a') || w.isBlacklisted('b');
const stats: RateWardenStats = w.getStats();
const rate: number = stats.allowRate + stats.blockRate + stats.penaltyRate + stats.totalRequests;
w.resetStats();
const store: StoreStats = w.getStoreStats();
const failures: number = store.storeErrors + store.localDecisions + store.storeRefusals + store.reconnects;
w.removeLimiter('api');

// node:http
const gate = rateLimit(w, { name: 'api', maxTokens: 100, refillTimeMs: 60_000, legacyHeaders: true });
http.createServer((req, res) => {
  if (!gate.admit(req, res)) return;
  res.end('ok');
});
const d: RateLimitDecision = gate.decide({ headers: {}, socket: { remoteAddress: '::1' } });
const own = rateLimit({ maxTokens: 5, refillTimeMs: 1000, key: async (req) => String(req.headers['x-user']), skip: async () => false });
const later: Promise<RateLimitDecision> = own.decideAsync({ headers: {} });
const hs: Array<[string, string]> = gate.headers(d);
const swept: number = gate.sweep() + gate.size + monotonicNow();
const key: string | null = gate.limiterKey('203.0.113.7') ?? addressKey(clientAddress({ headers: {}, ip: '::1' }) ?? '');

// Express, with the request type of the app for the key function
const app = express();
app.use(rateLimit<express.Request, express.Response>(w, {
  maxTokens: 5,
  refillTimeMs: 1000,
  slidingWindow: true,
  blockDurationMs: 10_000,
  maxPenalty: 5,
  distributedKey: 'web:',
  key: (req) => String(req.headers['x-api-key'] ?? req.ip),
  identifier: (req) => req.ip ?? '',
  handler: (req, res, decision) => { res.status(429).json({ wait: decision.retryAfter, reason: decision.reason }); },
}));
app.use(gate);

// Tiers, cost, skip, the older draft, Koa
const tiered = rateLimit(w, {
  maxTokens: (req) => (req.headers['x-plan'] === 'pro' ? 1000 : 100),
  refillTimeMs: 60_000,
  cost: (req) => (req.headers['x-batch'] ? 10 : 1),
  skip: (req) => req.headers['x-health'] === '1',
  key: (req) => (typeof req.headers['x-api-key'] === 'string' ? req.headers['x-api-key'] : null),
  standardHeaders: 'draft-11',
  deniedStatus: 401,
  maxClients: 10_000,
  penaltyDecayMs: Infinity,
  onError: (err, req, res) => { res.statusCode = 400; res.end(String(err)); },
});
const koaMiddleware: Function = tiered.koa;
const reason: RateLimitDecision['reason'] = 'unknown-address';

// Fastify
const fastify = Fastify();
fastify.addHook('onRequest', rateLimit(w, { maxTokens: 5, refillTimeMs: 1000, distributedKey: 'web:' }).onRequest);
fastify.addHook('onRequest', gate.onRequest);

// Fleet budgets
declare const redisClient: object;
declare const kvHandle: object;
const fleet: FleetStore = redisFleet(redisClient, { prefix: 'rlf:', timeoutMs: 250, onStoreError: 'refuse' });
const onNats = new RateWarden({ fleet: natsFleet(kvHandle, { bucket: 'limits' }) });
const acquired: Promise<boolean> = new RateWarden({ fleet }).acquire('api', 'id');
const closed: Promise<void> = onNats.close();
const errors: number = onNats.getStoreStats().storeErrors + (onNats.getStoreStats().leaseRefills ?? 0);

// express-rate-limit's options, counted by the add-on
const erlApp = express();
erlApp.use(expressRateLimit({ windowMs: 60_000, limit: async () => 10, standardHeaders: 'draft-8', keyGenerator: (req) => ipKeyGenerator(req.ip ?? '', 64) }));
erlApp.use(expressDefault({ max: 5, warden: w, identifier: 'erl', skip: async () => false, message: { error: 'slow down' } }));
const erlInfo: ExpressInfo = { limit: 1, used: 1, remaining: 0, resetTime: new Date(), key: 'k' };

// @fastify/rate-limit's options, counted by the add-on
const frl = Fastify();
await frl.register(fastifyRateLimit, { max: 100, timeWindow: '1 minute', allowList: ['127.0.0.1'], ban: 3, warden: w });
frl.get('/login', { config: { rateLimit: { max: 3, timeWindow: 60_000, continueExceeding: true } } }, async () => 'ok');
frl.get('/deco', { onRequest: frl.rateLimit({ max: 1 }) }, async () => 'ok');
const frlCheck = await frl.createRateLimit({ max: 2 })({} as any, { increment: false });

export { acquired, closed, errors, erlInfo, frlCheck, later };
export { koaMiddleware, reason, created, ok, tokens, limit, remaining, reset, blocked, retry, listed, rate, hs, swept, key, failures, lastUsed, unlinked };

// A policy: keys made on first use.
const policyOptions: PolicyOptions = { maxTokens: 5, refillTimeMs: 1000, maxKeys: 10_000, penaltyDecayMs: 60_000 };
const policy: Policy = new RateWarden().policy('api', policyOptions);
const policyDecision: RequestDecision = policy.tryRequestWithInfo('k', '', 2);
const policyOk: boolean = policy.tryRequest('k') && policy.refund('k', 1) && policy.forget('k');
const policyCounts: number = policy.size + policy.maxKeys + policy.getTokens('k') + policy.getRateLimitInfo('k').limit;
const policyName: string = policy.name;
const policyLater: Promise<boolean> = policy.acquire('k');
const renewing: Policy = new RateWarden().policy('login', { maxTokens: 5, refillTimeMs: 60_000, onRefusal: 'renew' });
const refusals: number | undefined = renewing.tryRequestWithInfo('k').refusals ?? renewing.getRateLimitInfo('k').refusals;
void [policyDecision, policyOk, policyCounts, policyName, policyLater, refusals];
