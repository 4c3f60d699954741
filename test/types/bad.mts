// Wrong use: every line marked "rejected" must fail to compile, and no
// other line may fail.
import { RateWarden } from 'ratewarden';
import { rateLimit } from 'ratewarden/http';

const w = new RateWarden();
w.tryRequest(42); // rejected: a number as key
w.tryRequest(); // rejected: key missing
w.createLimiter('k', 10); // rejected: refillTimeMs missing
w.createLimiter('k', '10', 1000); // rejected: maxTokens as a string
w.createLimiter('k', 10, 1000, 'yes'); // rejected: slidingWindow not boolean
w.addPenalty('k'); // rejected: points missing
w.getRateLimitInfo(Symbol('k')); // rejected: a symbol as key
new RateWarden({ bucketCount: '4096' }); // rejected: bucketCount as a string
new RateWarden({ redis: { port: '6379' } }); // rejected: port as a string
new RateWarden({ nats: { servers: [4222] } }); // rejected: a number among the servers
new RateWarden({ redis: { hots: 'localhost' } }); // rejected: unknown option
new RateWarden({ redis: { onStoreError: 'open' } }); // rejected: not a policy
new RateWarden({ nats: { tls: '/ca.pem' } }); // rejected: tls is an object of file paths
const n: number = w.tryRequest('k'); // rejected: boolean result used as number
const s: string = w.getRateLimitInfo('k').reset; // rejected: reset is a number
w.getStats().allowedRate; // rejected: no such property
w.acquire(42); // rejected: a number as key
w.close(true); // rejected: close takes no argument
w.policy('p', { maxTokens: 1, refillTimeMs: 1000, onRefusal: 'ban' }); // rejected: no such refusal rule
new RateWarden({ sharedMemory: { bucketCount: 64 } }); // rejected: name missing
RateWarden.unlinkSharedMemory(); // rejected: name missing
rateLimit(w, { maxTokens: 10 }); // rejected: refillTimeMs missing
rateLimit(w, { maxTokens: 10, refillTimeMs: 1000, key: (req) => 7 }); // rejected: key function gives a number
rateLimit({}, { maxTokens: 10, refillTimeMs: 1000 }); // rejected: not a RateWarden
rateLimit(w, { maxTokens: 10, refillTimeMs: 1000 }).admit(); // rejected: request missing
rateLimit(w, { maxTokens: 10, refillTimeMs: 1000, max: 5 }); // rejected: unknown option
rateLimit(w, { maxTokens: 10, refillTimeMs: 1000, standardHeaders: 'draft-9' }); // rejected: no such draft

export { n, s };
