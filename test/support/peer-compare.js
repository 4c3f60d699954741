'use strict';
// Answers of a face and of the peer it stands in for, compared: the same
// status, body and fields, except the Date field (set at each answer) and
// the figures that count seconds to a reset, which may differ by one second
// (two servers read the clock at different instants).
const assert = require('node:assert/strict');

// Fields that are a whole number of seconds to (or Unix time of) a reset.
const RESET_FIELDS = new Set(['x-ratelimit-reset', 'ratelimit-reset', 'retry-after']);
// Reset figures inside a field: draft-7's reset=, draft-8's t=.
const RESET_FIGURE = /(\breset=|\bt=)(\d+)/g;
const IGNORED = new Set(['date', 'connection', 'keep-alive']);

function closeEnough(a, b) {
  return Number.isInteger(Number(a)) && Number.isInteger(Number(b)) && Math.abs(Number(a) - Number(b)) <= 1;
}

// `theirs` with each reset figure replaced by ours where the two are within a second.
function alignFigures(ours, theirs) {
  const figures = [...String(ours).matchAll(RESET_FIGURE)].map((m) => m[2]);
  let i = 0;
  return String(theirs).replace(RESET_FIGURE, (whole, label, value) => {
    const mine = figures[i++];
    return mine !== undefined && closeEnough(mine, value) ? label + mine : whole;
  });
}

/** Throws unless the two answers agree as described above; `label` names the case and the request. */
function assertSameAnswer(ours, theirs, label, bodyAlign = (a, b) => b) {
  const fields = (r) => Object.fromEntries(Object.entries(r.headers).filter(([n]) => !IGNORED.has(n)));
  const mine = fields(ours);
  const peer = fields(theirs);
  for (const name of Object.keys(peer)) {
    if (mine[name] === undefined) continue;
    if (RESET_FIELDS.has(name) && closeEnough(mine[name], peer[name])) peer[name] = mine[name];
    else peer[name] = alignFigures(mine[name], peer[name]);
  }
  assert.deepEqual({ status: ours.status, fields: mine, body: ours.body },
    { status: theirs.status, fields: peer, body: bodyAlign(ours.body, theirs.body) }, label);
}

module.exports = { assertSameAnswer, closeEnough };
