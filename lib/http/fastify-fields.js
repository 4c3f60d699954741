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

/** The value of the field `name` (lower case), as reply.getHeader gives it. */
function getField(reply, name) {
  const fields = fieldsOf(reply);
  if (fields === undefined) return reply.getHeader(name);
  const value = fields[name];
  return value !== undefined ? value : reply.raw.getHeader(name);
}

/** Sets the field `name` (lower case, never set-cookie), as reply.header does. */
function setField(reply, name, value) {
  const fields = fieldsOf(reply);
  if (fields === undefined) reply.header(name, value);
  else fields[name] = value;
}

module.exports = { getField, setField };
