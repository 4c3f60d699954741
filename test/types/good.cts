// Correct use through require(): must compile.
import ratewarden = require('ratewarden');
import httpHelper = require('ratewarden/http');

const w = new ratewarden.RateWarden({ bucketCount: 2048 });
w.createLimiter('k', 1, 1);
const allowed: boolean = w.tryRequest('k');
const gate = httpHelper.rateLimit(w, { maxTokens: 1, refillTimeMs: 1000 });
const size: number = gate.size;

export { allowed, size };
