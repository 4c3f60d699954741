'use strict';
// Starts real redis-server and nats-server processes on 127.0.0.1 at free
// ports for the tests, and stops exactly the processes it started.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function which(cmd) {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/bin', '/usr/local/bin'])) {
    const p = path.join(dir, cmd);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return null;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitFor(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Servers this process started and has not stopped yet. Should a test file
// die before its cleanup runs, they are killed on the way out, by their pid,
// so that no server outlives the run that started it; the data directories
// made for them go too.
const running = new Set();
const dataDirs = new Set();
process.on('exit', () => {
  for (const child of running) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  for (const dir of dataDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh directory for one server's files (Redis dumps, JetStream streams),
// so that no server writes into the working directory.
function dataDir(kind) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `ratewarden-${kind}-`));
  dataDirs.add(dir);
  return dir;
}

class ServerProcess {
  constructor(name, bin, args, port, readyCheck, dir) {
    this.name = name; this.bin = bin; this.args = args; this.port = port;
    this.readyCheck = readyCheck; this.dir = dir; this.child = null; this.output = '';
  }

  async start() {
    this.child = spawn(this.bin, this.args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const child = this.child;
    running.add(child);
    child.once('exit', () => running.delete(child));
    const collect = (d) => { this.output = (this.output + d).slice(-4000); };
    this.child.stdout.on('data', collect);
    this.child.stderr.on('data', collect);
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.exited = exited;
    let dead = false;
    exited.then(() => { dead = true; });
    await waitFor(async () => {
      if (dead) throw new Error(`${this.name} exited early: ${this.output}`);
      return this.readyCheck(this.port);
    }, `${this.name} on port ${this.port}`);
    return this;
  }

  get pid() { return this.child ? this.child.pid : undefined; }

  // Stops the process this object started, by its own pid, and waits for it.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    const child = this.child;
    process.kill(child.pid, 'SIGTERM');
    const timer = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
    await this.exited;
    clearTimeout(timer);
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  async cleanup() {
    await this.stop();
    if (this.dir) {
      fs.rmSync(this.dir, { recursive: true, force: true });
      dataDirs.delete(this.dir);
    }
  }
}

// `args` are added to the command line (`--requirepass`, `--replicaof`, ...).
// Every server works in a directory of its own (`--dir`): a replica writes
// the dump it syncs from its master even with saving off. A `--dir` among
// `args` is used instead.
async function startRedis(port, { args: extra = [] } = {}) {
  const bin = which('redis-server');
  if (!bin) throw new Error('redis-server is not installed');
  port = port || await freePort();
  const dir = extra.includes('--dir') ? undefined : dataDir('redis');
  const args = ['--bind', '127.0.0.1', '--port', String(port), '--save', '', '--appendonly', 'no',
    ...(dir ? ['--dir', dir] : []), ...extra];
  return new ServerProcess('redis-server', bin, args, port, canConnect, dir).start();
}

// `jetstream: false` starts a server without JetStream, where no key-value
// bucket can be made; `args` are added to the command line (`--user`, `--tls`, ...).
async function startNats(port, { jetstream = true, args: extra = [] } = {}) {
  const bin = which('nats-server');
  if (!bin) throw new Error('nats-server is not installed');
  port = port || await freePort();
  const dir = dataDir('nats');
  const args = [...(jetstream ? ['-js'] : []), '-a', '127.0.0.1', '-p', String(port), '-sd', dir, ...extra];
  // JetStream answers a little after the port opens; the monitor-free way to
  // know it is ready is to see its banner.
  const srv = new ServerProcess('nats-server', bin, args, port, async (p) => {
    return (await canConnect(p)) && /Server is ready/.test(srv.output);
  }, dir);
  return srv.start();
}

function redisCli(port, ...args) {
  return execFileSync(which('redis-cli') || 'redis-cli', ['-h', '127.0.0.1', '-p', String(port), ...args], { encoding: 'utf8' }).trim();
}

// The same with a password (through the environment, not the command line).
function redisCliAuth(port, password, ...args) {
  return execFileSync(which('redis-cli') || 'redis-cli', ['-h', '127.0.0.1', '-p', String(port), ...args],
    { encoding: 'utf8', env: { ...process.env, REDISCLI_AUTH: password } }).trim();
}

// A CA, a server certificate for 127.0.0.1, one of the same CA for another
// host name, a client certificate and a second, unrelated CA, made with
// openssl in a fresh directory. Returns the file paths and a cleanup.
function makeCertificates() {
  const openssl = which('openssl');
  if (!openssl) throw new Error('openssl is not installed');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ratewarden-tls-'));
  const f = (name) => path.join(dir, name);
  const run = (...args) => execFileSync(openssl, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const key = (name) => run('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', f(name));
  for (const ca of ['ca', 'other-ca']) {
    key(`${ca}.key`);
    run('req', '-x509', '-new', '-key', f(`${ca}.key`), '-subj', `/CN=ratewarden test ${ca}`, '-days', '2', '-out', f(`${ca}.pem`));
  }
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  fs.writeFileSync(f('misnamed.ext'), 'subjectAltName=DNS:other.example\n');
  fs.writeFileSync(f('client.ext'), 'extendedKeyUsage=clientAuth\n');
  for (const [name, ext] of [['server', 'server.ext'], ['misnamed', 'misnamed.ext'], ['client', 'client.ext']]) {
    key(`${name}.key`);
    run('req', '-new', '-key', f(`${name}.key`), '-subj', `/CN=${name}`, '-out', f(`${name}.csr`));
    run('x509', '-req', '-in', f(`${name}.csr`), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
      '-days', '2', '-extfile', f(ext), '-out', f(`${name}.pem`));
  }
  return {
    ca: f('ca.pem'), otherCa: f('other-ca.pem'),
    serverCert: f('server.pem'), serverKey: f('server.key'),
    misnamedCert: f('misnamed.pem'), misnamedKey: f('misnamed.key'),
    clientCert: f('client.pem'), clientKey: f('client.key'),
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// The number of clients the server holds, the asking redis-cli included.
function redisClients(port) {
  return Number(/connected_clients:(\d+)/.exec(redisCli(port, 'INFO', 'clients'))[1]);
}

// Any other server process (redis-sentinel, say), started and stopped as the
// ones above; `readyCheck(port)` says when it is up.
function startProcess(name, bin, args, port, readyCheck = canConnect, dir = undefined) {
  if (dir) dataDirs.add(dir);
  return new ServerProcess(name, bin, args, port, readyCheck, dir).start();
}

module.exports = {
  freePort, startRedis, startNats, redisCli, redisCliAuth, redisClients, which, waitFor, makeCertificates,
  startProcess, dataDir,
};
