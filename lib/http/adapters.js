'use strict';
// The faces of a gate for each framework: how to read and set a response
// field, how to answer a refusal, and where a failure goes (a thrown key
// function must neither crash the server nor let the request through).
const { writeFields } = require('./headers');

const JSON_TYPE = 'application/json; charset=utf-8';

const NODE_IO = {
  get: (res, name) => res.getHeader(name),
  set: (res, name, value) => res.setHeader(name, value),
};
const FASTIFY_IO = {
  get: (reply, name) => reply.getHeader(name),
  set: (reply, name, value) => reply.header(name, value),
};
const KOA_IO = {
  get: (ctx, name) => ctx.response.get(name),
  set: (ctx, name, value) => ctx.set(name, value),
};

function answerNode(res, status, body) {
  res.statusCode = status;
  res.setHeader('Content-Type', JSON_TYPE);
  res.end(body);
}

/** node:http: true when the request may go on; false when it has been answered. */
function admit(gate, req, res) {
  let d;
  try {
    d = gate.decide(req);
  } catch (err) {
    if (gate.onError !== undefined) gate.onError(err, req, res);
    else answerNode(res, 500, '{"error":"Internal Server Error"}');
    return false;
  }
  writeFields(gate, d, res, NODE_IO);
  if (d.allowed) return true;
  if (gate.handler !== undefined) gate.handler(req, res, d);
  else answerNode(res, ...gate.refusal(d));
  return false;
}

/** node:http, waiting for an empty fleet lease: resolves as admit() returns. */
async function admitAsync(gate, req, res) {
  let d;
  try {
    d = await gate.decideAsync(req);
  } catch (err) {
    if (gate.onError !== undefined) gate.onError(err, req, res);
    else answerNode(res, 500, '{"error":"Internal Server Error"}');
    return false;
  }
  writeFields(gate, d, res, NODE_IO);
  if (d.allowed) return true;
  if (gate.handler !== undefined) gate.handler(req, res, d);
  else answerNode(res, ...gate.refusal(d));
  return false;
}

/** Express/Connect middleware. */
function express(gate) {
  if (gate.fleet) return expressFleet(gate);
  return function rateLimitMiddleware(req, res, next) {
    let d;
    try {
      d = gate.decide(req);
    } catch (err) {
      next(err);
      return;
    }
    writeFields(gate, d, res, NODE_IO);
    if (d.allowed) next();
    else if (gate.handler !== undefined) gate.handler(req, res, d, next);
    else answerNode(res, ...gate.refusal(d));
  };
}

// The same faces on a fleet: a decision may wait for one refill of an empty
// lease, on the event loop.
function expressFleet(gate) {
  return function rateLimitMiddleware(req, res, next) {
    gate.decideAsync(req).then((d) => {
      writeFields(gate, d, res, NODE_IO);
      if (d.allowed) next();
      else if (gate.handler !== undefined) gate.handler(req, res, d, next);
      else answerNode(res, ...gate.refusal(d));
    }, next);
  };
}

function fastifyFleet(gate) {
  return function rateLimitHook(request, reply, done) {
    gate.decideAsync(request).then((d) => {
      writeFields(gate, d, reply, FASTIFY_IO);
      if (d.allowed) {
        done();
      } else if (gate.handler !== undefined) {
        gate.handler(request, reply, d);
      } else {
        const [status, body] = gate.refusal(d);
        reply.code(status).type(JSON_TYPE).send(body);
      }
    }, done);
  };
}

function koaFleet(gate) {
  return async function rateLimitKoa(ctx, next) {
    const d = await gate.decideAsync(ctx);
    writeFields(gate, d, ctx, KOA_IO);
    if (d.allowed) return next();
    if (gate.handler !== undefined) return gate.handler(ctx, d, next);
    const [status, body] = gate.refusal(d);
    ctx.status = status;
    ctx.type = JSON_TYPE;
    ctx.body = body;
    return undefined;
  };
}

/** Fastify onRequest hook. */
function fastify(gate) {
  if (gate.fleet) return fastifyFleet(gate);
  return function rateLimitHook(request, reply, done) {
    let d;
    try {
      d = gate.decide(request);
    } catch (err) {
      done(err);
      return;
    }
    writeFields(gate, d, reply, FASTIFY_IO);
    if (d.allowed) {
      done();
    } else if (gate.handler !== undefined) {
      gate.handler(request, reply, d);
    } else {
      const [status, body] = gate.refusal(d);
      reply.code(status).type(JSON_TYPE).send(body);
    }
  };
}

/** Koa middleware; the request functions of the gate (key, cost, ...) receive the context. */
function koa(gate) {
  if (gate.fleet) return koaFleet(gate);
  return function rateLimitKoa(ctx, next) {
    const d = gate.decide(ctx);
    writeFields(gate, d, ctx, KOA_IO);
    if (d.allowed) return next();
    if (gate.handler !== undefined) return gate.handler(ctx, d, next);
    const [status, body] = gate.refusal(d);
    ctx.status = status;
    ctx.type = JSON_TYPE;
    ctx.body = body;
    return undefined;
  };
}

module.exports = { admit, admitAsync, express, fastify, koa };
