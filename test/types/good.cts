// Correct use through require(): must compile.
import ratewarden = require('ratewarden');
import httpHelper = require('ratewarden/http');
import expressRateLimit = require('ratewarden/express-rate-limit');

const w = new ratewarden.RateWarden({ bucketCount: 2048 });
w.createLimiter('k', 1, 1);
const allowed: boolean = w.tryRequest('k');
const gate = httpHelper.rateLimit(w, { maxTokens: 1, refillTimeMs: 1000 });
const size: number = gate.size;

const erl = expressRateLimit({ limit: 5 });
const erlNamed = expressRateLimit.rateLimit({ windowMs: 1000, warden: w, identifier: 'cts' });
const erlKey: string = expressRateLimit.ipKeyGenerator('2001:db8::1', 48);

export { allowed, size, erl, erlNamed, erlKey };
