// ES module face of ratewarden/http: the same functions that require() gives.
import http from './http.js';

export const { rateLimit, RateLimitGate, clientAddress, addressKey, normalizeAddress, monotonicNow } = http;
export default http;
