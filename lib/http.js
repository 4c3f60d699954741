'use strict';
// ratewarden/http: rate limiting of HTTP requests with a RateWarden, one
// gate per policy, with faces for node:http, Express/Connect, Fastify and Koa.
const { RateLimitGate, monotonicNow } = require('./http/gate');
const adapters = require('./http/adapters');
const { fieldPairs } = require('./http/headers');
const { clientAddress, addressKey, normalizeAddress } = require('./http/address');
const { RateWarden } = require('./binding');

/**
 * Makes a gate for `warden` with one policy; `rateLimit(options)` alone
 * gives the gate a private in-process RateWarden. The result is Express/Connect
 * middleware; `.admit(req, res)` serves node:http (`.admitAsync` waits for an
 * empty fleet lease), `.onRequest` is a Fastify onRequest hook and `.koa` Koa
 * middleware. On a RateWarden with a fleet the framework faces take the
 * waiting path.
 */
function rateLimit(warden, options) {
  if (options === undefined && arguments.length < 2 && warden !== null && typeof warden === 'object'
      && typeof warden.policy !== 'function') {
    options = warden;
    warden = new RateWarden();
  }
  const gate = new RateLimitGate(warden, options);
  const middleware = adapters.express(gate);
  middleware.onRequest = adapters.fastify(gate);
  middleware.koa = adapters.koa(gate);
  middleware.admit = (req, res) => adapters.admit(gate, req, res);
  middleware.admitAsync = (req, res) => adapters.admitAsync(gate, req, res);
  middleware.decide = (req) => gate.decide(req);
  middleware.decideAsync = (req) => gate.decideAsync(req);
  middleware.headers = (d) => fieldPairs(gate, d);
  middleware.sweep = (now) => gate.sweep(now);
  middleware.addPenalty = (reqOrKey, points) => gate.addPenalty(reqOrKey, points);
  middleware.removePenalty = (reqOrKey, points) => gate.removePenalty(reqOrKey, points);
  middleware.limiterKey = (reqOrKey) => gate.limiterKey(reqOrKey);
  middleware.gate = gate;
  Object.defineProperty(middleware, 'size', { get: () => gate.size, enumerable: true });
  Object.defineProperty(middleware, 'policy', { get: () => gate.policy, enumerable: true });
  return middleware;
}

module.exports = { rateLimit, RateLimitGate, clientAddress, addressKey, normalizeAddress, monotonicNow };
