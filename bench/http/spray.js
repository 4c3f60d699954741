'use strict';
// RSS of a gate: before, after 500,000 one-time clients, and after they are
// forgotten by light traffic once their window (1 s) has passed.
const { RateWarden } = require('../..');
const v8 = require('node:v8');
const { rateLimit, monotonicNow } = require('../../lib/http');

const CLIENTS = 500_000;
const mb = () => process.memoryUsage().rss / 2 ** 20;
const settle = () => { for (let i = 0; i < 4; i++) global.gc(); };
const newSpace = () => v8.getHeapSpaceStatistics().find((x) => x.space_name === 'new_space').space_size;
// Who holds what (MB): V8's young generation, V8's whole heap, and what the
// add-on reports as its native memory (external).
const held = () => {
  const u = process.memoryUsage();
  return { newSpace: newSpace() / 2 ** 20, heap: u.heapTotal / 2 ** 20, external: u.external / 2 ** 20 };
};

const WINDOW_MS = 1000;
const warden = new RateWarden();
const gate = rateLimit(warden, { name: 'api', maxTokens: 100, refillTimeMs: WINDOW_MS, maxClients: 1_000_000 });
// Busy-waits out a window, the steady clients still at work.
const passWindow = () => {
  const until = monotonicNow() + WINDOW_MS + 100;
  let n = 0;
  while (monotonicNow() < until) { req.socket.remoteAddress = ip(n++ % 1000); gate.decide(req); }
};
const req = { headers: {}, socket: { remoteAddress: '' } };
const ip = (n) => `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
// Before: a server in its steady state, 1,000 clients at work (which also
// grows V8's young generation to what request traffic keeps it at).
for (let n = 0; n < 300_000; n++) { req.socket.remoteAddress = ip(n % 1000); gate.decide(req); }
passWindow();
gate.sweep();
settle();
const before = mb();
const youngBefore = newSpace();
const heldBefore = held();
for (let n = 0; n < CLIENTS; n++) { req.socket.remoteAddress = ip(n + 1000); gate.decide(req); }
settle();
const sprayed = mb();
const tracked = gate.size;
passWindow();
// Light traffic afterwards does the sweeping, as it would in a server.
req.socket.remoteAddress = '192.0.2.1';
let requests = 0;
while (gate.size > 1 && requests < 100_000) { gate.decide(req); requests++; }
settle();
const swept = mb();
const left = gate.size;
const heldSwept = held();
// V8 keeps the young generation the spray grew until its memory reducer runs
// in a quiet moment: wait for that (at most 40 s), as a server between bursts.
const started = Date.now();
const poll = () => {
  if (newSpace() > youngBefore && Date.now() - started < 40_000) { setTimeout(poll, 1000); return; }
  settle();
  console.log(JSON.stringify({
    clients: CLIENTS, before, sprayed, tracked, swept, left, requests, heldBefore, heldSwept, quiet: mb(), quietSeconds: Math.round((Date.now() - started) / 1000),
  }));
};
poll();
