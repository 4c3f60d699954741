'use strict';
// The HTTP rows of the fleet section: node:http and Fastify, saturated, with
// a fleet budget, with rate-limiter-flexible + ioredis, and bare, all with
// Redis a delaying proxy away; then the event-loop delay of node:http with a
// fleet budget at a fixed 5,000 requests a second.
const { fork, execFile } = require('node:child_process');
const path = require('node:path');
const { promisify } = require('node:util');
const servers = require('../../test/support/servers');
const { startProxy, roundTrip } = require('./run');

const run = promisify(execFile);

async function withServer(framework, limiter, redisPort, fn) {
  const child = fork(path.join(__dirname, 'http-server.js'), [framework, limiter, String(redisPort)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const port = await new Promise((resolve, reject) => {
    child.once('message', (m) => resolve(m.ready));
    child.once('exit', (code) => reject(new Error(`http server exited with ${code}`)));
  });
  try {
    return await fn(port, child);
  } finally {
    await new Promise((r) => { child.once('exit', r); process.kill(child.pid, 'SIGTERM'); });
  }
}

// Several load processes, so that the client side is not what saturates.
async function load(port, connections, seconds, rate, processes = rate ? 1 : 4) {
  const each = await Promise.all(Array.from({ length: processes }, () => run(process.execPath, [path.join(__dirname, 'http-load.js'),
    String(port), String(Math.ceil(connections / processes)), String(seconds), ...(rate ? [String(rate)] : [])])));
  return { rps: each.reduce((a, { stdout }) => a + JSON.parse(stdout.trim()).rps, 0) };
}

async function runHttp({ quick = false, log = () => {}, oneWayMs = 0.65 } = {}) {
  const seconds = quick ? 3 : 8;
  const redis = await servers.startRedis();
  const proxy = await startProxy(redis.port, oneWayMs);
  try {
    const rttMs = await roundTrip('redis', proxy.port);
    const out = { rttMs, seconds, connections: 64, servers: [] };
    for (const framework of ['node:http', 'fastify']) {
      const row = { server: framework };
      for (const limiter of ['none', 'ratewarden', 'flexible']) {
        log(`fleet http: ${framework}, ${limiter}, round trip ${rttMs.toFixed(2)} ms`);
        row[limiter === 'none' ? 'bare' : limiter] = await withServer(framework === 'fastify' ? 'fastify' : 'http', limiter, proxy.port, async (port) => {
          await load(port, 64, 1); // warm up
          const r = await load(port, 64, seconds);
          return r.rps;
        });
      }
      out.servers.push(row);
    }
    log('fleet http: event-loop delay of node:http at 5,000 requests/s');
    const loopDelay = (limiter) => withServer('http', limiter, proxy.port, async (port, child) => {
      await load(port, 64, 1, 5000);
      child.send('reset');
      await load(port, 64, seconds, 5000);
      return new Promise((resolve) => {
        child.once('message', (m) => resolve(m.p99Ms));
        child.send('delay');
      });
    });
    out.loopP99Ms = await loopDelay('ratewarden');
    out.bareLoopP99Ms = await loopDelay('none');
    return out;
  } finally {
    await proxy.close();
    await redis.cleanup();
  }
}

function markdown(h) {
  const f0 = (x) => Math.round(x).toLocaleString('en-US');
  const rows = h.servers.map((s) => `| ${s.server} | ${f0(s.bare)} | ${f0(s.ratewarden)} | ${f0(s.flexible)} | ${(s.ratewarden / s.flexible).toFixed(2)} |`);
  return [
    `HTTP, saturated by 64 keep-alive connections for ${h.seconds} s (50 client keys), Redis ${h.rttMs.toFixed(2)} ms away (round trip through the proxy):`,
    '',
    '| server | bare, requests/s | fleet budget | rate-limiter-flexible + ioredis | fleet ÷ flexible |',
    '|---|---:|---:|---:|---:|',
    ...rows,
    '',
    `Event-loop delay p99 of node:http at 5,000 requests/s (monitorEventLoopDelay at 1 ms resolution, less that resolution): ${h.loopP99Ms.toFixed(2)} ms with a fleet budget, ${h.bareLoopP99Ms.toFixed(2)} ms bare.`,
  ].join('\n');
}

module.exports = { runHttp, markdown };

if (require.main === module) {
  runHttp({ quick: process.argv.includes('--quick'), log: (m) => process.stderr.write(`[fleet] ${m}\n`) })
    .then((h) => process.stdout.write(`${JSON.stringify(h)}\n\n${markdown(h)}\n`))
    .catch((err) => { process.stderr.write(`${err.stack}\n`); process.exit(1); });
}
