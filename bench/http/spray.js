'use strict';
// RSS of a gate: before, after 500,000 one-time clients, and after they are
// swept (the gate's clock is moved past their windows; no waiting).
const { RateWarden } = require('../..');
const { rateLimit, monotonicNow } = require('../../lib/http');

const CLIENTS = 500_000;
const mb = () => process.memoryUsage().rss / 2 ** 20;
const settle = () => { for (let i = 0; i < 4; i++) global.gc(); };

let t = monotonicNow();
const warden = new RateWarden();
const gate = rateLimit(warden, { name: 'api', maxTokens: 100, refillTimeMs: 60_000, maxClients: 1_000_000, clock: () => t });
const req = { headers: {}, socket: { remoteAddress: '' } };
const ip = (n) => `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
for (let n = 0; n < 1000; n++) { req.socket.remoteAddress = ip(n); gate.decide(req); }
t += 3_600_000;
gate.sweep();
settle();
const before = mb();
for (let n = 0; n < CLIENTS; n++) { req.socket.remoteAddress = ip(n + 1000); gate.decide(req); }
settle();
const sprayed = mb();
const tracked = gate.size;
t += 3_600_000;
// Light traffic afterwards does the sweeping, as it would in a server.
req.socket.remoteAddress = '192.0.2.1';
let requests = 0;
while (gate.size > 1 && requests < 100_000) { gate.decide(req); requests++; }
settle();
const m = process.memoryUsage();
console.log(JSON.stringify({ clients: CLIENTS, before, sprayed, tracked, swept: mb(), left: gate.size, requests, heapTotalMb: m.heapTotal / 2 ** 20, heapUsedMb: m.heapUsed / 2 ** 20 }));
