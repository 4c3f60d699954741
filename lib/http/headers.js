'use strict';
// The response fields of draft-ietf-httpapi-ratelimit-headers: RateLimit-Policy
// and RateLimit as structured-field lists with one member per policy, so
// that several gates on one route each add theirs; Retry-After; and the older
// X-RateLimit-* fields.
//
//   draft-12: RateLimit-Policy: "name";q=<quota>;w=<window s>
//             RateLimit: "name";a=<available>[;w=<s within which no more than a>][;c=<cost>]
//   draft-11, draft-8: RateLimit-Policy: "name";q=<quota>;w=<window s>
//             RateLimit: "name";r=<remaining>;t=<s until the quota resets>
// No partition key (pk) is sent: it would echo the client's key, an API key
// say, back in every response.
//
// The two older drafts that express-rate-limit users know name no policy, so
// one route can carry only one of them: the gate with the fewest requests
// left holds the fields, the one a client runs into first.
//   draft-7:  RateLimit-Policy: <limit>;w=<window s>
//             RateLimit: limit=<limit>, remaining=<remaining>, reset=<s>
//   draft-6:  RateLimit-Policy: <limit>;w=<window s>
//             RateLimit-Limit, RateLimit-Remaining, RateLimit-Reset

const DRAFTS = ['draft-12', 'draft-11', 'draft-8', 'draft-7', 'draft-6'];

/** A structured-field String of a policy name (printable ASCII, checked beforehand). */
function quote(name) {
  return `"${name.replace(/[\\"]/g, '\\$&')}"`;
}

function policyMember(quotedName, quota, windowMs) {
  return `${quotedName};q=${quota};w=${Math.max(1, Math.ceil(windowMs / 1000))}`;
}

/**
 * The RateLimit member of a decision. `windowSeconds` is the time within which
 * the client can use no more than what is available: until the window ends
 * for whole-window refill, or while refused; with continuous refill tokens
 * come back all the time and there is no such time, so none is given.
 */
function rateLimitMember(draft, quotedName, d) {
  if (draft === 'draft-11' || draft === 'draft-8') return flat(`${quotedName};r=${d.remaining};t=${d.resetSeconds}`);
  let m = `${quotedName};a=${d.remaining}`;
  if (d.windowSeconds !== undefined) m += `;w=${d.windowSeconds}`;
  if (d.cost !== 1) m += `;c=${d.cost}`;
  return flat(m);
}

/**
 * `text` as one flat string. V8 keeps a string built by concatenation as a
 * tree of its parts; Node checks each field value with a regular expression,
 * which V8 runs on such a tree only by way of its runtime, at about 600
 * instructions a field. trimEnd flattens for less, and changes no value
 * that ends in no white space, as every value built here does.
 */
function flat(text) {
  return text.trimEnd();
}

// Adds a member to a list field that another gate may have set already.
function appendMember(io, target, name, member) {
  const old = io.get(target, name);
  io.set(target, name, old === undefined || old === '' ? member : `${old}, ${member}`);
}

// Field names as each face writes them: node:http keeps the case it is
// given on the wire; Fastify lowers every name, and a name that is lower
// case already costs it no new string per request.
const NAMES = {
  policy: 'RateLimit-Policy', rateLimit: 'RateLimit', retryAfter: 'Retry-After',
  limit: 'X-RateLimit-Limit', remaining: 'X-RateLimit-Remaining', reset: 'X-RateLimit-Reset',
  draftLimit: 'RateLimit-Limit', draftRemaining: 'RateLimit-Remaining', draftReset: 'RateLimit-Reset',
};
const LOWER_NAMES = {
  policy: 'ratelimit-policy', rateLimit: 'ratelimit', retryAfter: 'retry-after',
  limit: 'x-ratelimit-limit', remaining: 'x-ratelimit-remaining', reset: 'x-ratelimit-reset',
  draftLimit: 'ratelimit-limit', draftRemaining: 'ratelimit-remaining', draftReset: 'ratelimit-reset',
};

// The window of a tier in whole seconds, as its policy member gives it.
function windowOf(policy) {
  return policy.slice(policy.lastIndexOf(';w=') + 3);
}

// Draft-6 and draft-7 fields, unless a gate with fewer requests left has set them.
function writeUnnamedDraft(io, target, names, draft, d) {
  const held = draft === 'draft-6' ? io.get(target, names.draftRemaining) : io.get(target, names.rateLimit);
  if (held !== undefined && held !== '') {
    const left = draft === 'draft-6' ? Number(held) : Number(/remaining=(\d+)/.exec(held)?.[1]);
    if (left <= d.remaining) return;
  }
  io.set(target, names.policy, `${d.limit};w=${windowOf(d.policy)}`);
  if (draft === 'draft-7') {
    io.set(target, names.rateLimit, `limit=${d.limit}, remaining=${d.remaining}, reset=${d.resetSeconds}`);
  } else {
    io.set(target, names.draftLimit, String(d.limit));
    io.set(target, names.draftRemaining, String(d.remaining));
    io.set(target, names.draftReset, String(d.resetSeconds));
  }
}

/**
 * Writes a decision's fields to `target` through `io` ({ names, get(target,
 * name), set(target, name, value) } for one framework's responses). A skipped
 * request gets none; nor does a deny-listed or unidentified client: no quota
 * applies to it and no wait would let it through.
 */
function writeFields(gate, d, target, io) {
  if (d.skipped === true || d.reason === 'blacklisted' || d.reason === 'unknown-address') return;
  const names = io.names;
  const draft = gate.standardHeaders;
  if (draft === 'draft-7' || draft === 'draft-6') {
    writeUnnamedDraft(io, target, names, draft, d);
  } else if (draft) {
    appendMember(io, target, names.policy, d.policy);
    appendMember(io, target, names.rateLimit, rateLimitMember(draft, gate.quotedName, d));
  }
  if (gate.legacyHeaders) {
    io.set(target, names.limit, String(d.limit));
    io.set(target, names.remaining, String(d.remaining));
    io.set(target, names.reset, String(Math.ceil(Date.now() / 1000) + d.resetSeconds));
  }
  if (d.retryAfter !== undefined) {
    // The longest wait of every gate on the route is the one that holds.
    const old = Number(io.get(target, names.retryAfter));
    io.set(target, names.retryAfter, String(old > d.retryAfter ? old : d.retryAfter));
  }
}

const MAP_IO = { names: NAMES, get: (m, n) => m.get(n), set: (m, n, v) => m.set(n, v) };

/** The [name, value] pairs of a decision alone, for frameworks without an adapter. */
function fieldPairs(gate, d) {
  const map = new Map();
  writeFields(gate, d, map, MAP_IO);
  return [...map];
}

module.exports = { DRAFTS, NAMES, LOWER_NAMES, quote, policyMember, rateLimitMember, writeFields, fieldPairs, flat };
