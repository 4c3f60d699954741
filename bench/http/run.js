'use strict';
// The helper rows: CPU a request adds to an Express or Fastify server with
// ratewarden/http in front of its route, against express-rate-limit and
// @fastify/rate-limit and against ratewarden's face of each on the peer's
// own options, for known clients and for a new client on every request; then
// the RSS of a gate over a spray of clients and after the sweep.
//
//   node bench/http/run.js [--quick] [--rounds=N] [--frameworks=express,fastify] [--no-memory]
//   (also: npm run bench -- --only=http)
//
//   node bench/http/run.js --placement=shared|own|both   (default both)
//   node bench/http/run.js --instructions   (adds valgrind instruction counts)
//   node bench/http/run.js --instructions [--windows=N] [--processes=N] [--placement=none]   (counts alone)
//
// Each figure is the server process's own CPU time (user + system) over the
// requests of one run, less that of the same server without a limiter; the
// servers of a row (none, ratewarden, its face of the peer, the peer) take the same requests
// at the same time, fresh processes each round, and the figure is the median
// over the rounds. 50 keep-alive connections to each.
//
// Two placements, since each can favour a side: `shared`, the servers of a round
// on one CPU (same core, clock and neighbours, but each evicts the others'
// cache lines: a native table loses more to that than a JavaScript Map), and
// `own`, each server on a CPU of its own. Both stay inside the CPU set this
// process was given (taskset, cgroups). Where they disagree, instruction
// counts (valgrind: these machines have no hardware counters) decide: the
// instructions a request adds to a server that has settled, counted over
// windows of requests after a long uncounted warm-up.
const { fork, spawnSync } = require('node:child_process');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');

// Requests each server serves before its CPU time is read: V8 has optimised
// the paths by then, and start-up is behind.
const WARMUP = 10000;
const CONNECTIONS = 50;
let ROUNDS = 5;
let REQUESTS = 20000;
let FRAMEWORKS = ['express', 'fastify'];
let log = (m) => process.stderr.write(`[bench http] ${m}\n`);

// The CPUs this process may run on, as sched_getaffinity reports them: under
// `taskset -c 9,10` these are 9 and 10, not 0 and 1.
function allowedCpus() {
  try {
    const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
    const cpus = [];
    for (const part of line.split(':')[1].trim().split(',')) {
      const [lo, hi = lo] = part.split('-').map(Number);
      for (let c = lo; c <= hi; c++) cpus.push(c);
    }
    if (cpus.length > 0) return cpus;
  } catch {
    // not Linux, or no /proc: no pinning
  }
  return [];
}
const CPUS = allowedCpus();
const pin = (pid, cpu) => CPUS.length > 1 && spawnSync('taskset', ['-pc', String(cpu), String(pid)], { stdio: 'ignore' }).status === 0;
const pinned = { servers: false, load: false };
// The load generator keeps to the first CPU of the set; servers go on the
// others: all on the second (`shared`) or one each (`own`). With fewer CPUs
// than servers and the load generator, `own` runs a round in two halves of
// three servers, none, ratewarden and the peer, then none, the face and the
// peer, each added cost taken over the server alone of its own half.
let placement = 'shared';
const serverCpu = (index) => (placement === 'shared' || CPUS.length < 3
  ? CPUS[CPUS.length > 1 ? 1 : 0]
  : CPUS[1 + (index % (CPUS.length - 1))]);
const ownPossible = () => CPUS.length >= 4;
const halves = () => placement === 'own' && CPUS.length < LIMITERS.length + 1;

function startServer(framework, limiter, index = 0) {
  return new Promise((resolve, reject) => {
    const child = fork(path.join(__dirname, 'server.js'), [framework, limiter], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
    pinned.servers = pin(child.pid, serverCpu(index));
    child.on('exit', (code, signal) => { if (signal !== 'SIGTERM') log(`${framework}/${limiter} server exited ${code} ${signal}`); });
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
    // A keep-alive connection the server closes as a request goes out is
    // reset: that request goes again, once, on a new one.
    const one = (retry = -1) => {
      const i = retry >= 0 ? retry : started++;
      const req = http.request({ host: '127.0.0.1', port, path: '/', agent, headers: { 'x-client': client(i) } }, (res) => {
        if (res.statusCode !== 200) { reject(new Error(`status ${res.statusCode}`)); return; }
        res.resume();
        res.on('end', () => {
          done++;
          if (done === count) { agent.destroy(); resolve(); } else if (started < count) one();
        });
      });
      req.on('error', (err) => {
        if (err.code === 'ECONNRESET' && retry < 0) { one(i); return; }
        err.message += ` (port ${port}, request ${i})`;
        reject(err);
      });
      req.end();
    };
    for (let k = 0; k < Math.min(CONNECTIONS, count); k++) one();
  });
}

const rows = {
  known: (offset) => (i) => `c${(offset + i) % 1000}`,
  new: (offset) => (i) => `n${offset + i}`,
};

// The servers of a row at once, under the same load at the same
// time, so that a busy moment of the machine falls on all of them alike.
const LIMITERS = ['none', 'ratewarden', 'face', 'peer'];

async function measureRound(framework, row, round) {
  if (!halves()) {
    const got = await measureServers(framework, row, round, LIMITERS);
    return { ...got, facePeer: got.peer };
  }
  const first = await measureServers(framework, row, round, ['none', 'ratewarden', 'peer']);
  const second = await measureServers(framework, row, round, ['none', 'face', 'peer']);
  // The face's figures as added costs over the first half's server alone.
  return { ...first, face: first.none + second.face - second.none, facePeer: first.none + second.peer - second.none };
}

async function measureServers(framework, row, round, limiters) {
  // Under `own` the servers move one CPU along each round, so that a CPU
  // busier than the others (a neighbour's work, a sibling thread) falls on
  // each server in turn rather than always on the same one.
  const servers = await Promise.all(limiters.map((l, i) => startServer(framework, l, i + round)));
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
      const added = { ratewarden: [], face: [], peer: [], facePeer: [] };
      const base = [];
      for (let r = 0; r < ROUNDS; r++) {
        const got = await measureRound(framework, row, r);
        base.push(got.none);
        added.ratewarden.push(got.ratewarden - got.none);
        added.peer.push(got.peer - got.none);
        added.face.push(got.face - got.none);
        added.facePeer.push(got.facePeer - got.none);
        log(`${placement} ${framework} ${row} round ${r + 1}: none ${got.none.toFixed(1)} µs, ratewarden +${(got.ratewarden - got.none).toFixed(1)}, face +${(got.face - got.none).toFixed(1)}, peer +${(got.peer - got.none).toFixed(1)}${halves() ? ` (beside the face +${(got.facePeer - got.none).toFixed(1)})` : ''}`);
      }
      const rw = median(added.ratewarden);
      const peer = median(added.peer);
      const face = median(added.face);
      out.push({ placement, framework, row, base: median(base), ratewarden: rw, peer, ratio: rw / peer, face, faceRatio: face / median(added.facePeer), faceToOwn: face / rw });
    }
  }
  return out;
}

// Instructions a request adds, in a server that has settled. A server runs
// under valgrind (callgrind, the tool that can count from a point in a run:
// these machines have no hardware counters) with counting off while it
// serves INSTRUCTION_WARMUP requests, so that V8 has compiled and optimised
// the code of every path; then counting goes on and each window of requests
// is counted on its own. The first two windows after counting starts run
// high and are dropped; a process's figure is the mean of the others, so
// that garbage collection, which falls in some windows and not in others,
// counts at its share. Processes of one server differ by a few per cent
// (what V8 compiled, and when, depends on timing), so each server runs
// PROCESSES times and the figure is the median over its processes.
//
// Counting a whole run instead (start-up, warm-up and a short run less a
// shorter one) measures mostly how much code V8 compiles on the way, which
// differs with the limiter more than the work of a request does.
const INSTRUCTION_WARMUP = 40000;
// Express costs ten times what Fastify does a request under valgrind.
const WINDOW_REQUESTS = { express: 1000, fastify: 3000 };
const SETTLING_WINDOWS = 2;
let WINDOWS = 5;
let PROCESSES = 3;

function callgrindControl(pid, ...args) {
  const r = spawnSync('callgrind_control', [...args, String(pid)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`callgrind_control ${args.join(' ')}: ${r.stderr || r.stdout}`);
}

async function instructionsOf(framework, limiter, row, run) {
  const outBase = path.join(os.tmpdir(), `ratewarden-cg-${process.pid}-${framework}-${limiter}-${row}-${run}`);
  const child = fork(path.join(__dirname, 'server.js'), [framework, limiter], {
    execPath: 'valgrind',
    execArgv: ['--tool=callgrind', '--instr-atstart=no', `--callgrind-out-file=${outBase}.%p`, process.execPath],
    stdio: ['ignore', 'ignore', 'ignore', 'ipc'],
  });
  const windowRequests = WINDOW_REQUESTS[framework];
  const perWindow = [];
  try {
    const port = await new Promise((resolve, reject) => {
      child.once('message', (m) => resolve(m.port));
      child.once('exit', (code) => reject(new Error(`${framework}/${limiter} under valgrind exited ${code}`)));
    });
    let offset = 0;
    const client = (i) => rows[row](0)(offset + i);
    await load(port, INSTRUCTION_WARMUP, client);
    offset += INSTRUCTION_WARMUP;
    callgrindControl(child.pid, '--instr=on');
    for (let w = 0; w < SETTLING_WINDOWS + WINDOWS; w++) {
      callgrindControl(child.pid, '--zero');
      await load(port, windowRequests, client);
      offset += windowRequests;
      callgrindControl(child.pid, `--dump=window${w}`);
      const dumped = `${outBase}.${child.pid}.${w + 1}`;
      const summary = fs.readFileSync(dumped, 'utf8').split('\n').find((l) => l.startsWith('summary:'));
      fs.unlinkSync(dumped);
      if (w >= SETTLING_WINDOWS) perWindow.push(Number(summary.split(/\s+/)[1]) / windowRequests);
    }
  } finally {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGINT');
    await exited;
    fs.rmSync(`${outBase}.${child.pid}`, { force: true });
  }
  return perWindow.reduce((a, b) => a + b, 0) / perWindow.length;
}

// Runs `jobs` (functions returning promises), `width` at a time; their results in order.
async function pooled(jobs, width) {
  const results = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]();
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, jobs.length) }, worker));
  return results;
}

// The instructions a request adds to each server, less the server without
// a limiter. The processes of a row run interleaved, as many at once as
// there are CPUs in the set, so that each server's processes meet the same
// moments of the machine.
async function instructionRows() {
  const out = [];
  for (const framework of FRAMEWORKS) {
    for (const row of Object.keys(rows)) {
      const jobs = [];
      for (let run = 0; run < PROCESSES; run++) {
        for (const l of LIMITERS) jobs.push(() => instructionsOf(framework, l, row, run));
      }
      const counted = await pooled(jobs, Math.max(1, CPUS.length));
      const per = {};
      const runs = {};
      LIMITERS.forEach((l, i) => {
        runs[l] = counted.filter((_, j) => j % LIMITERS.length === i);
        per[l] = median(runs[l]);
      });
      const rw = per.ratewarden - per.none;
      const peer = per.peer - per.none;
      const face = per.face - per.none;
      log(`instructions ${framework} ${row} (processes: ${LIMITERS.map((l) => `${l} ${runs[l].map((x) => x.toFixed(0)).join('/')}`).join('; ')}): `
        + `none ${per.none.toFixed(0)}, ratewarden +${rw.toFixed(0)}, face +${face.toFixed(0)}, peer +${peer.toFixed(0)}`);
      out.push({ framework, row, base: per.none, ratewarden: rw, peer, ratio: rw / peer, face, faceRatio: face / peer, faceToOwn: face / rw });
    }
  }
  return out;
}

const valgrindThere = () => spawnSync('valgrind', ['--version'], { stdio: 'ignore' }).status === 0
  && spawnSync('callgrind_control', ['--version'], { stdio: 'ignore' }).status === 0;

function memoryRow() {
  const r = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'spray.js')], { encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) throw new Error(`spray: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const peerName = { express: 'express-rate-limit', fastify: '@fastify/rate-limit' };
const target = (c) => (c.framework === 'express' ? '<= 0.6x' : '<= 0.8x');
const rowName = (c) => (c.row === 'known' ? '1,000 known' : 'a new one each request');
const PLACEMENT_TEXT = {
  shared: 'the servers of a round on one CPU',
  own: 'each server of a round on a CPU of its own',
};
const placementText = (c) => (c.placement === 'own' && halves() ? `${PLACEMENT_TEXT.own} (in halves of three)` : PLACEMENT_TEXT[c.placement]);

/** The rows, with their Markdown; `rounds` and `quick` as the main runner's. */
async function run({ quick = false, rounds, frameworks, memory = true, placements, instructions = false, windows, processes, log: logTo } = {}) {
  ROUNDS = rounds || (quick ? 2 : 5);
  if (frameworks) FRAMEWORKS = frameworks;
  REQUESTS = quick ? 8000 : 20000;
  if (logTo) log = (m) => logTo(`http: ${m}`);
  if (windows) WINDOWS = windows;
  if (processes) PROCESSES = processes;
  const wanted = (placements || ['shared', 'own']).filter((p) => p !== 'own' || ownPossible());
  pinned.load = pin(process.pid, CPUS[0]);
  const cpu = [];
  try {
    for (const p of wanted) {
      placement = p;
      cpu.push(...await cpuRows());
    }
  } finally {
    if (pinned.load) pin(process.pid, CPUS.join(','));
  }
  const counted = instructions && valgrindThere() ? await instructionRows() : undefined;
  const mem = memory ? memoryRow() : undefined;
  const lines = [
    `### HTTP helper (${ROUNDS} rounds, ${REQUESTS} requests a run, ${CONNECTIONS} connections; CPUs ${CPUS.join(',') || 'unknown'}${pinned.load ? ', the load generator on the first' : ''})`,
    '',
    ...(cpu.length === 0 ? [] : [
      'CPU a request adds to the server (µs, median of rounds; server alone for reference):',
      '',
      '| Placement | Framework | Clients | Server alone | ratewarden/http | Peer | Peer added | Ratio | Target |',
      '|---|---|---|---:|---:|---|---:|---:|---|',
      ...cpu.map((c) => `| ${pinned.servers ? placementText(c) : 'unpinned'} | ${c.framework} | ${rowName(c)} | ${c.base.toFixed(1)} | +${c.ratewarden.toFixed(1)} | ${peerName[c.framework]} | +${c.peer.toFixed(1)} | ${c.ratio.toFixed(2)}x | ${target(c)} |`),
      '',
      'The faces of the peers (ratewarden/express-rate-limit, ratewarden/fastify-rate-limit) on the peer\'s own options, from the same rounds (µs):',
      '',
      '| Placement | Framework | Clients | Face added | ÷ peer (target <= 0.8x) | ÷ ratewarden/http (target <= 1.1x) |',
      '|---|---|---|---:|---:|---:|',
      ...cpu.map((c) => `| ${pinned.servers ? placementText(c) : 'unpinned'} | ${c.framework} | ${rowName(c)} | +${c.face.toFixed(1)} | ${c.faceRatio.toFixed(2)}x | ${c.faceToOwn.toFixed(2)}x |`),
    ]),
    ...(counted === undefined ? [] : ['',
      `Instructions a request adds once the servers have settled (valgrind callgrind; ${INSTRUCTION_WARMUP.toLocaleString('en')} uncounted requests, then ${SETTLING_WINDOWS} windows dropped and ${WINDOWS} counted, of ${WINDOW_REQUESTS.fastify.toLocaleString('en')} requests each on Fastify and ${WINDOW_REQUESTS.express.toLocaleString('en')} on Express; the mean over those windows, then the median over ${PROCESSES} processes of each server):`,
      '',
      '| Framework | Clients | Server alone | ratewarden/http | Peer | Peer added | Ratio | Target |',
      '|---|---|---:|---:|---|---:|---:|---|',
      ...counted.map((c) => `| ${c.framework} | ${rowName(c)} | ${c.base.toFixed(0)} | +${c.ratewarden.toFixed(0)} | ${peerName[c.framework]} | +${c.peer.toFixed(0)} | ${c.ratio.toFixed(2)}x | ${target(c)} |`),
      '',
      '| Framework | Clients | Face added (instructions) | ÷ peer (target <= 0.8x) | ÷ ratewarden/http (target <= 1.1x) |',
      '|---|---|---:|---:|---:|',
      ...counted.map((c) => `| ${c.framework} | ${rowName(c)} | +${c.face.toFixed(0)} | ${c.faceRatio.toFixed(2)}x | ${c.faceToOwn.toFixed(2)}x |`)]),
    ...(mem === undefined ? [] : ['',
    `RSS of one gate over a spray of ${mem.clients.toLocaleString('en')} one-time clients (MB): before ${mem.before.toFixed(1)}; after the spray ${mem.sprayed.toFixed(1)} (${mem.tracked.toLocaleString('en')} tracked); swept by ${mem.requests.toLocaleString('en')} light requests, ${mem.swept.toFixed(1)} (${mem.left} tracked, ${(mem.swept / mem.before).toFixed(2)}x); once V8 has shrunk its young generation again (${mem.quietSeconds} s quiet), ${mem.quiet.toFixed(1)}: ${(mem.quiet / mem.before).toFixed(2)}x of before (target <= 1.2x).`,
    '',
    `Held right after the sweep, against before (MB): V8's young generation ${mem.heldSwept.newSpace.toFixed(1)} (${mem.heldBefore.newSpace.toFixed(1)}), V8's heap in all ${mem.heldSwept.heap.toFixed(1)} (${mem.heldBefore.heap.toFixed(1)}), the add-on's native memory ${mem.heldSwept.external.toFixed(1)} (${mem.heldBefore.external.toFixed(1)}); RSS less V8's heap ${(mem.swept - mem.heldSwept.heap).toFixed(1)} (${(mem.before - mem.heldBefore.heap).toFixed(1)}).`]),
  ];
  return { rounds: ROUNDS, requests: REQUESTS, cpu, instructions: counted, mem, markdown: lines.join('\n') };
}

if (require.main === module) {
  const args = process.argv.slice(2);
  const roundsArg = args.find((a) => a.startsWith('--rounds='));
  const frameworksArg = args.find((a) => a.startsWith('--frameworks='));
  const placementArg = args.find((a) => a.startsWith('--placement='))?.slice(12);
  const windowsArg = args.find((a) => a.startsWith('--windows='));
  const processesArg = args.find((a) => a.startsWith('--processes='));
  run({
    quick: args.includes('--quick'),
    rounds: roundsArg ? Number(roundsArg.slice(9)) : undefined,
    frameworks: frameworksArg ? frameworksArg.slice(13).split(',') : undefined,
    memory: !args.includes('--no-memory'),
    placements: placementArg === 'none' ? [] : placementArg === undefined || placementArg === 'both' ? undefined : [placementArg],
    instructions: args.includes('--instructions'),
    windows: windowsArg ? Number(windowsArg.slice(10)) : undefined,
    processes: processesArg ? Number(processesArg.slice(12)) : undefined,
  })
    .then((r) => console.log(r.markdown), (err) => { console.error(err); process.exit(1); });
}
module.exports = { run };
