'use strict';
// The faces of a gate for each framework: how to read and set a response
// field, how to answer a refusal, and where a failure goes (a thrown key
// function must neither crash the server nor let the request through). A
// decision is a promise only when a request function returned one.
const { writeFields, NAMES, LOWER_NAMES } = require('./headers');
const { getField, setField } = require('./fastify-fields');

const JSON_TYPE = 'application/json; charset=utf-8';

const NODE_IO = {
  names: NAMES,
  get: (res, name) => res.getHeader(name),
  set: (res, name, value) => res.setHeader(name, value),
};
const FASTIFY_IO = { names: LOWER_NAMES, get: getField, set: setField };
const KOA_IO = {
  names: NAMES,
  get: (ctx, name) => ctx.response.get(name),
  set: (ctx, name, value) => ctx.set(name, value),
};

function answerNode(res, status, body) {
  res.statusCode = status;
  res.setHeader('Content-Type', JSON_TYPE);
  res.end(body);
}

// What a decision means for each face, the same whether it was taken at
// once or after waiting for a fleet lease.
function answerAdmit(gate, d, req, res) {
  writeFields(gate, d, res, NODE_IO);
  if (d.allowed) return true;
  if (gate.handler !== undefined) gate.handler(req, res, d);
  else answerNode(res, ...gate.refusal(d));
  return false;
}

function answerExpress(gate, d, req, res, next) {
  writeFields(gate, d, res, NODE_IO);
  if (d.allowed) next();
  else if (gate.handler !== undefined) gate.handler(req, res, d, next);
  else answerNode(res, ...gate.refusal(d));
}

function answerFastify(gate, d, request, reply, done) {
  writeFields(gate, d, reply, FASTIFY_IO);
  if (d.allowed) {
    done();
  } else if (gate.handler !== undefined) {
    gate.handler(request, reply, d);
  } else {
    const [status, body] = gate.refusal(d);
    reply.code(status).type(JSON_TYPE).send(body);
  }
}

function answerKoa(gate, d, ctx, next) {
  writeFields(gate, d, ctx, KOA_IO);
  if (d.allowed) return next();
  if (gate.handler !== undefined) return gate.handler(ctx, d, next);
  const [status, body] = gate.refusal(d);
  ctx.status = status;
  ctx.type = JSON_TYPE;
  ctx.body = body;
  return undefined;
}

function failNode(gate, err, req, res) {
  if (gate.onError !== undefined) gate.onError(err, req, res);
  else answerNode(res, 500, '{"error":"Internal Server Error"}');
  return false;
}

function isThenable(v) {
  return v !== null && typeof v === 'object' && typeof v.then === 'function';
}

/**
 * node:http: true when the request may go on; false when it has been
 * answered. It cannot wait: a request function that returns a promise fails
 * the request (admitAsync waits), rather than let a promise read as true.
 */
function admit(gate, req, res) {
  let d;
  try {
    d = gate.decide(req);
  } catch (err) {
    return failNode(gate, err, req, res);
  }
  if (isThenable(d)) {
    d.then(undefined, () => {});
    return failNode(gate, new TypeError('ratewarden/http: a request function returned a promise: use admitAsync(req, res), which waits for it'), req, res);
  }
  return answerAdmit(gate, d, req, res);
}

/** node:http, waiting for an empty fleet lease: resolves as admit() returns. */
async function admitAsync(gate, req, res) {
  let d;
  try {
    d = await gate.decideAsync(req);
  } catch (err) {
    return failNode(gate, err, req, res);
  }
  return answerAdmit(gate, d, req, res);
}

/** Express/Connect middleware. */
function express(gate) {
  if (gate.fleet) {
    // On a fleet a decision may wait for one refill of an empty lease, on the event loop.
    return function rateLimitMiddleware(req, res, next) {
      gate.decideAsync(req).then((d) => answerExpress(gate, d, req, res, next), next);
    };
  }
  return function rateLimitMiddleware(req, res, next) {
    let d;
    try {
      d = gate.decide(req);
    } catch (err) {
      next(err);
      return;
    }
    if (isThenable(d)) d.then((x) => answerExpress(gate, x, req, res, next), next);
    else answerExpress(gate, d, req, res, next);
  };
}

/** Fastify onRequest hook. */
function fastify(gate) {
  if (gate.fleet) {
    return function rateLimitHook(request, reply, done) {
      gate.decideAsync(request).then((d) => answerFastify(gate, d, request, reply, done), done);
    };
  }
  return function rateLimitHook(request, reply, done) {
    let d;
    try {
      d = gate.decide(request);
    } catch (err) {
      done(err);
      return;
    }
    if (isThenable(d)) d.then((x) => answerFastify(gate, x, request, reply, done), done);
    else answerFastify(gate, d, request, reply, done);
  };
}

/** Koa middleware; the request functions of the gate (key, cost, ...) receive the context. */
function koa(gate) {
  if (gate.fleet) {
    return async function rateLimitKoa(ctx, next) {
      return answerKoa(gate, await gate.decideAsync(ctx), ctx, next);
    };
  }
  return function rateLimitKoa(ctx, next) {
    const d = gate.decide(ctx);
    if (isThenable(d)) return d.then((x) => answerKoa(gate, x, ctx, next));
    return answerKoa(gate, d, ctx, next);
  };
}

module.exports = { admit, admitAsync, express, fastify, koa };
