'use strict';
// The helper rows: CPU a request adds to an Express or Fastify server with
// ratewarden/http in front of its route, against express-rate-limit and
// @fastify/rate-limit, for known clients and for a new client on every
// request; then the RSS of a gate over a spray of clients and after the sweep.
//
//   node bench/http/run.js [--quick] [--rounds=N] [--frameworks=express,fastify] [--no-memory]
//   (also: npm run bench -- --only=http)
//
// Each figure is the server process's own CPU time (user + system) over the
// requests of one run, less that of the same server without a limiter; the
// three servers of a row (none, ratewarden, the peer) take the same requests
// at the same time, fresh processes each round, and the figure is the median
// over the rounds. 50 keep-alive connections to each.
const { fork, spawnSync } = require('node:child_process');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const WARMUP = 3000;
const CONNECTIONS = 50;
let ROUNDS = 5;
let REQUESTS = 20000;
let FRAMEWORKS = ['express', 'fastify'];
let log = (m) => process.stderr.write(`[bench http] ${m}\n`);

// The servers of a round share one CPU and the load generator keeps to
// another, where taskset is there: then every server meets the same core,
// clock speed and neighbours.
const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const pin = (pid, cpu) => cpus > 1 && spawnSync('taskset', ['-pc', String(cpu), String(pid)], { stdio: 'ignore' }).status === 0;
const pinned = { servers: false, load: false };

function startServer(framework, limiter) {
  return new Promise((resolve, reject) => {
    const child = fork(path.join(__dirname, 'server.js'), [framework, limiter], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
    pinned.servers = pin(child.pid, cpus - 1);
    child.once('message', (m) => resolve({ child, port: m.port }));
    child.once('exit', (code) => reject(new Error(`${framework}/${limiter} server exited ${code}`)));
  });
}

function cpuOf(child) {
  return new Promise((resolve) => {
    child.once('message', (m) => resolve(m.cpu));
    child.send('cpu');
  });
}

// `count` GET requests, CONNECTIONS at a time; `client(i)` names the client of request i.
function load(port, count, client) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONNECTIONS });
  let started = 0;
  let done = 0;
  return new Promise((resolve, reject) => {
    const one = () => {
      const i = started++;
      const req = http.request({ host: '127.0.0.1', port, path: '/', agent, headers: { 'x-client': client(i) } }, (res) => {
        if (res.statusCode !== 200) { reject(new Error(`status ${res.statusCode}`)); return; }
        res.resume();
        res.on('end', () => {
          done++;
          if (done === count) { agent.destroy(); resolve(); } else if (started < count) one();
        });
      });
      req.on('error', reject);
      req.end();
    };
    for (let k = 0; k < Math.min(CONNECTIONS, count); k++) one();
  });
}

const rows = {
  known: (offset) => (i) => `c${(offset + i) % 1000}`,
  new: (offset) => (i) => `n${offset + i}`,
};

// The three servers of a row at once, under the same load at the same
// time, so that a busy moment of the machine falls on all of them alike.
async function measureRound(framework, row, round) {
  const limiters = ['none', 'ratewarden', 'peer'];
  const servers = await Promise.all(limiters.map((l) => startServer(framework, l)));
  try {
    const client = rows[row](round * 10_000_000);
    await Promise.all(servers.map((s) => load(s.port, WARMUP, (i) => client(REQUESTS + i))));
    const before = await Promise.all(servers.map((s) => cpuOf(s.child)));
    await Promise.all(servers.map((s) => load(s.port, REQUESTS, client)));
    const after = await Promise.all(servers.map((s) => cpuOf(s.child)));
    const perRequest = {};
    limiters.forEach((l, i) => { perRequest[l] = (after[i] - before[i]) / REQUESTS; });
    return perRequest;
  } finally {
    for (const s of servers) s.child.kill();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function cpuRows() {
  const out = [];
  for (const framework of FRAMEWORKS) {
    for (const row of Object.keys(rows)) {
      const added = { ratewarden: [], peer: [] };
      const base = [];
      for (let r = 0; r < ROUNDS; r++) {
        const got = await measureRound(framework, row, r);
        base.push(got.none);
        added.ratewarden.push(got.ratewarden - got.none);
        added.peer.push(got.peer - got.none);
        log(`${framework} ${row} round ${r + 1}: none ${got.none.toFixed(1)} µs, ratewarden +${(got.ratewarden - got.none).toFixed(1)}, peer +${(got.peer - got.none).toFixed(1)}`);
      }
      const rw = median(added.ratewarden);
      const peer = median(added.peer);
      out.push({ framework, row, base: median(base), ratewarden: rw, peer, ratio: rw / peer });
    }
  }
  return out;
}

function memoryRow() {
  const r = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'spray.js')], { encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) throw new Error(`spray: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

/** The rows, with their Markdown; `rounds` and `quick` as the main runner's. */
async function run({ quick = false, rounds, frameworks, memory = true, log: logTo } = {}) {
  ROUNDS = rounds || (quick ? 2 : 5);
  if (frameworks) FRAMEWORKS = frameworks;
  REQUESTS = quick ? 8000 : 20000;
  if (logTo) log = (m) => logTo(`http: ${m}`);
  pinned.load = pin(process.pid, cpus - 2);
  let cpu;
  try {
    cpu = await cpuRows();
  } finally {
    if (pinned.load) pin(process.pid, `0-${cpus - 1}`);
  }
  const mem = memory ? memoryRow() : undefined;
  const peerName = { express: 'express-rate-limit', fastify: '@fastify/rate-limit' };
  const lines = [
    `### HTTP helper (${ROUNDS} rounds, ${REQUESTS} requests a run, ${CONNECTIONS} connections${pinned.servers ? ', the three servers of a round on one CPU' : ''})`,
    '',
    'CPU a request adds to the server (µs, median of rounds; server alone for reference):',
    '',
    '| Framework | Clients | Server alone | ratewarden/http | Peer | Peer added | Ratio | Target |',
    '|---|---|---:|---:|---|---:|---:|---|',
    ...cpu.map((c) => `| ${c.framework} | ${c.row === 'known' ? '1,000 known' : 'a new one each request'} | ${c.base.toFixed(1)} | +${c.ratewarden.toFixed(1)} | ${peerName[c.framework]} | +${c.peer.toFixed(1)} | ${c.ratio.toFixed(2)}x | ${c.row === 'known' ? '<= 0.8x' : '<= 1x'} |`),
    ...(mem === undefined ? [] : ['',
    `RSS of one gate over a spray of ${mem.clients.toLocaleString('en')} one-time clients (MB): before ${mem.before.toFixed(1)}; after the spray ${mem.sprayed.toFixed(1)} (${mem.tracked.toLocaleString('en')} tracked); swept by ${mem.requests.toLocaleString('en')} light requests, ${mem.swept.toFixed(1)} (${mem.left} tracked, ${(mem.swept / mem.before).toFixed(2)}x); once V8 has shrunk its young generation again (${mem.quietSeconds} s quiet), ${mem.quiet.toFixed(1)}: ${(mem.quiet / mem.before).toFixed(2)}x of before (target <= 1.2x).`,
    '',
    `Held right after the sweep, against before (MB): V8's young generation ${mem.heldSwept.newSpace.toFixed(1)} (${mem.heldBefore.newSpace.toFixed(1)}), V8's heap in all ${mem.heldSwept.heap.toFixed(1)} (${mem.heldBefore.heap.toFixed(1)}), the add-on's native memory ${mem.heldSwept.external.toFixed(1)} (${mem.heldBefore.external.toFixed(1)}); RSS less V8's heap ${(mem.swept - mem.heldSwept.heap).toFixed(1)} (${(mem.before - mem.heldBefore.heap).toFixed(1)}).`]),
  ];
  return { rounds: ROUNDS, requests: REQUESTS, cpu, mem, markdown: lines.join('\n') };
}

if (require.main === module) {
  const args = process.argv.slice(2);
  const roundsArg = args.find((a) => a.startsWith('--rounds='));
  const frameworksArg = args.find((a) => a.startsWith('--frameworks='));
  run({
    quick: args.includes('--quick'),
    rounds: roundsArg ? Number(roundsArg.slice(9)) : undefined,
    frameworks: frameworksArg ? frameworksArg.slice(13).split(',') : undefined,
    memory: !args.includes('--no-memory'),
  })
    .then((r) => console.log(r.markdown), (err) => { console.error(err); process.exit(1); });
}
module.exports = { run };
