'use strict';
// Every code block of README.md and docs/*.md, run the way a user who pastes
// it would run it: `node` on a file in a project that has the package and
// its devDependencies installed, with the servers a block needs started here
// on 127.0.0.1. How a block says what it needs, or that it is not run, is in
// test/support/doc-blocks.js (`WORDS`).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const docs = require('../support/doc-blocks.js');
const { startRedis, startNats, redisCli } = require('../support/servers.js');

const pkg = require('../../package.json');
const blocks = docs.docFiles().flatMap((f) => docs.extractBlocks(f));
const programs = docs.programs(blocks);
const RUN_LIMIT_MS = 30_000;

test('every code block says how it is run, and names only modules a user can install', () => {
  const faults = [];
  for (const b of blocks) {
    const fault = docs.markingFault(b);
    if (fault) faults.push(`${b.file}:${b.line}: the block ${fault}`);
    if (b.lang === 'sh') for (const f of docs.shellFaults(b, pkg)) faults.push(`${b.file}:${b.line}: ${f}`);
  }
  for (const p of programs) {
    for (const spec of docs.modulesOf(p.code)) {
      const fault = docs.moduleFault(spec, pkg);
      if (fault) faults.push(`${p.file}:${p.blocks[0].line}: ${fault}`);
    }
  }
  assert.deepEqual(faults, []);
});

test('the blocks are found: each doc has the blocks its text shows', () => {
  // A parser that lost its way would find none and pass everything.
  const perFile = new Map();
  for (const b of blocks) perFile.set(b.file, (perFile.get(b.file) || 0) + 1);
  for (const file of docs.docFiles()) {
    const fences = fs.readFileSync(path.join(docs.root, file), 'utf8').split('\n').filter((l) => /^ *(```|~~~)/.test(l)).length;
    assert.equal((perFile.get(file) || 0) * 2, fences, `${file}: every fence opens or closes a block`);
  }
  assert.ok(programs.length >= 10, `only ${programs.length} runnable programs found`);
});

// As root (CI), each program gets a /dev/shm of its own, so that the host
// tables of the docs neither outlive the run nor meet another run's.
const privateShm = spawnSync('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs -o size=1m tmpfs /dev/shm'],
  { stdio: 'ignore' }).status === 0;
const ISOLATE = ['-m', 'sh', '-c', 'mount -t tmpfs -o size=512m,mode=1777 tmpfs /dev/shm && exec "$0" "$@"'];

// Runs one program; resolves { code, signal, out, err, timedOut }.
function runProgram(p, dir, env) {
  const file = path.join(dir, `block-${p.blocks[0].line}${p.esm ? '.mjs' : '.cjs'}`);
  fs.writeFileSync(file, p.checkedCode);
  const node = [process.execPath, '--require', path.join(docs.root, 'test/support/doc-run-preload.js'), file];
  const [cmd, ...args] = privateShm ? ['unshare', ...ISOLATE, ...node] : node;
  const child = spawn(cmd, args, {
    cwd: dir, env: { ...process.env, ...env, DOC_SERVE: p.words.has('serves') ? '1' : '0' }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out = (out + d).slice(-8000); });
  child.stderr.on('data', (d) => { err = (err + d).slice(-8000); });
  return new Promise((resolve) => {
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; process.kill(child.pid, 'SIGKILL'); }, RUN_LIMIT_MS);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      // Name the doc line behind each line of the temporary file.
      const base = path.basename(file).replace(/\./g, '\\.');
      err = err.replace(new RegExp(`[^\\s(]*${base}:(\\d+)`, 'g'), (_, n) => docs.blockLineOf(p, Number(n)));
      resolve({ code, signal, out, err, timedOut });
    });
  });
}

test('every runnable block runs as pasted', async (t) => {
  const project = docs.makeProjectDir();
  t.after(() => project.cleanup());
  const env = {};
  if (programs.some((p) => p.words.has('redis'))) {
    const redis = await startRedis();
    t.after(() => redis.cleanup());
    Object.assign(env, { REDIS_HOST: '127.0.0.1', REDIS_PORT: String(redis.port), REDIS_URL: `redis://127.0.0.1:${redis.port}` });
    env.flush = () => redisCli(redis.port, 'FLUSHALL');
  }
  if (programs.some((p) => p.words.has('nats'))) {
    const nats = await startNats();
    t.after(() => nats.cleanup());
    env.NATS_URL = `nats://127.0.0.1:${nats.port}`;
  }
  const { flush, ...vars } = env;
  if (!privateShm) t.diagnostic('not root: host tables made by the docs stay in /dev/shm');
  for (const p of programs) {
    const where = `${p.file}:${p.blocks.map((b) => b.line).join('+')}`;
    await t.test(where, async () => {
      if (flush) flush();
      const r = await runProgram(p, project.dir, vars);
      assert.ok(!r.timedOut, `${where} did not end within ${RUN_LIMIT_MS / 1000} s ` +
        `(a block that listens says \`serves\`; one that connects closes its connection)\n${r.err}`);
      assert.equal(r.code, 0, `${where} failed:\n${r.err}${r.out}`);
    });
  }
});
