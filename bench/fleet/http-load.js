'use strict';
// A keep-alive HTTP load: `connections` clients for `seconds`, each sending
// its next request when the last one is answered, or, with `rate`, requests
// paced at that many a second in all. Prints { rps, statuses }.
//   node http-load.js PORT CONNECTIONS SECONDS [RATE]
const http = require('node:http');

const [port, connections, seconds, rate] = process.argv.slice(2).map(Number);
const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
const statuses = {};
let done = 0;
const end = Date.now() + seconds * 1000;

function one(client) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/', agent, headers: { 'x-client': `c${client % 50}` } }, (res) => {
      res.resume();
      res.on('end', () => {
        statuses[res.statusCode] = (statuses[res.statusCode] || 0) + 1;
        done++;
        resolve();
      });
    });
    req.on('error', () => resolve());
    req.end();
  });
}

async function closedLoop(client) {
  while (Date.now() < end) await one(client);
}

async function paced() {
  const start = Date.now();
  let sent = 0;
  const inflight = new Set();
  while (Date.now() < end) {
    const due = Math.floor(((Date.now() - start) * rate) / 1000) - sent;
    for (let i = 0; i < due; i++) {
      const p = one(sent++);
      inflight.add(p);
      p.then(() => inflight.delete(p));
    }
    await new Promise((r) => setTimeout(r, 1));
  }
  await Promise.all(inflight);
}

(async () => {
  const started = Date.now();
  if (rate) await paced();
  else await Promise.all(Array.from({ length: connections }, (_, i) => closedLoop(i)));
  process.stdout.write(`${JSON.stringify({ rps: done / ((Date.now() - started) / 1000), statuses })}\n`);
  agent.destroy();
})();
