'use strict';
// Response fields of a Fastify reply, read as reply.getHeader reads them and
// set as reply.header sets them, for names that are lower case already.
// Both methods lower the name on every call, which costs a rate limiter on
// Fastify as much as the rest of its JavaScript. Until it writes the head,
// Fastify keeps a reply's fields in an object of the reply under the symbol
// 'fastify.reply.headers'; where a reply has none (another Fastify), the
// public methods serve.

let fieldsKey; // found on the first reply that has it

function fieldsOf(reply) {
  if (fieldsKey === undefined) {
    fieldsKey = Object.getOwnPropertySymbols(reply).find((s) => s.description === 'fastify.reply.headers');
    if (fieldsKey === undefined) return undefined;
  }
  const fields = reply[fieldsKey];
  return fields !== null && typeof fields === 'object' ? fields : undefined;
}

// The names the limiters write each get a store (and a load) of their own. One
// site for every name sees every shape a reply's field object takes on the
// way, and V8 then looks each access up in its global cache, which costs
// more than the rest of the write; a site of one name sees the same few
// shapes on every request.
function load(fields, name) {
  // The gate reads these two on every request, to add its members.
  switch (name) {
    case 'ratelimit-policy': return fields['ratelimit-policy'];
    case 'ratelimit': return fields.ratelimit;
    default: return fields[name];
  }
}

function store(fields, name, value) {
  switch (name) {
    case 'ratelimit-policy': fields['ratelimit-policy'] = value; break;
    case 'ratelimit': fields.ratelimit = value; break;
    case 'retry-after': fields['retry-after'] = value; break;
    case 'x-ratelimit-limit': fields['x-ratelimit-limit'] = value; break;
    case 'x-ratelimit-remaining': fields['x-ratelimit-remaining'] = value; break;
    case 'x-ratelimit-reset': fields['x-ratelimit-reset'] = value; break;
    case 'ratelimit-limit': fields['ratelimit-limit'] = value; break;
    case 'ratelimit-remaining': fields['ratelimit-remaining'] = value; break;
    case 'ratelimit-reset': fields['ratelimit-reset'] = value; break;
    default: fields[name] = value;
  }
}

/** The value of the field `name` (lower case), as reply.getHeader gives it. */
function getField(reply, name) {
  const fields = fieldsOf(reply);
  if (fields === undefined) return reply.getHeader(name);
  const value = load(fields, name);
  return value !== undefined ? value : reply.raw.getHeader(name);
}

/** Sets the field `name` (lower case, never set-cookie), as reply.header does. */
function setField(reply, name, value) {
  const fields = fieldsOf(reply);
  if (fields === undefined) reply.header(name, value);
  else store(fields, name, value);
}

module.exports = { getField, setField };
