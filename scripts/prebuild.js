'use strict';
// `npm pack` (prepack): builds the add-ons that the tarball ships in
// prebuilds/, each in a build tree of its own and with both back ends. They
// link libstdc++ dynamically: linked in, it would raise the glibc they need
// from 2.34 to 2.36.
// Every target the README promises is built, or the pack fails: a tarball
// without one of them would break installs on that platform.
// `postpack` removes prebuilds/ again: in a working tree the loader must find
// the add-on built from the sources at hand, not a stale prebuild.
//
//   node scripts/prebuild.js                  every promised target (prepack)
//   node scripts/prebuild.js linux-x64 ...    only these, for a local try
//   node scripts/prebuild.js --clean
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

// `machine` is the ELF e_machine a built file must carry.
const targets = {
  'linux-x64': { arch: 'x64', out: 'build-prebuild-x64', cross: null, machine: 62 },
  'linux-arm64': { arch: 'arm64', out: 'build-prebuild-arm64', cross: 'aarch64-linux-gnu', machine: 183 },
};

/** The targets the package promises prebuilds for: its `os` times its `cpu`. */
function promisedTargets() {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  return pkg.os.flatMap((os) => pkg.cpu.map((cpu) => `${os}-${cpu}`));
}

const onPath = (exe) => spawnSync('sh', ['-c', `command -v ${exe}`], { stdio: 'ignore' }).status === 0;

/** Why `name` cannot be built here, or null. */
function missingTool(name) {
  const t = targets[name];
  if (!t) return `unknown target; known: ${Object.keys(targets).join(', ')}`;
  if (t.cross && !onPath(`${t.cross}-g++`)) return `no ${t.cross}-g++ (apt-get install g++-${t.cross})`;
  return null;
}

// The oldest C and C++ runtimes the README promises a prebuild runs on:
// glibc 2.34, and the libstdc++ of GCC 11 (symbol version GLIBCXX_3.4.29).
const runtimeLimits = { GLIBC: '2.34', GLIBCXX: '3.4.29' };

const newer = (a, b) => {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
};

/** The symbol versions of `file` that are newer than the promised runtimes. */
function tooNewVersions(file, objdump) {
  const table = execFileSync(objdump, ['-T', file], { encoding: 'utf8' });
  const needed = new Set([...table.matchAll(/\b(GLIBCXX|GLIBC)_([\d.]+)\b/g)].map((m) => `${m[1]}_${m[2]}`));
  return [...needed].filter((v) => {
    const [lib, version] = v.split('_');
    return newer(version, runtimeLimits[lib]);
  });
}

/** The ELF machine number of a file, or null when it is not ELF. */
function elfMachine(file) {
  const head = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  try { fs.readSync(fd, head, 0, 20, 0); } finally { fs.closeSync(fd); }
  if (head.readUInt32BE(0) !== 0x7f454c46) return null;
  return head[5] === 2 ? head.readUInt16BE(18) : head.readUInt16LE(18);
}

/**
 * Compiles the add-on of `name` in its own build tree and returns the built
 * file. `fresh` starts from an empty tree, as a release must (no cached
 * setting inherited); without it the tree is reused and only what changed is
 * rebuilt.
 */
function compile(name, { fresh = true } = {}) {
  const t = targets[name];
  const why = missingTool(name);
  if (why) throw new Error(`prebuild ${name}: ${why}`);
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const defs = [];
  if (t.cross) {
    defs.push('-DCMAKE_SYSTEM_NAME=Linux', '-DCMAKE_SYSTEM_PROCESSOR=aarch64',
      `-DCMAKE_C_COMPILER=${t.cross}-gcc`, `-DCMAKE_CXX_COMPILER=${t.cross}-g++`,
      // The client headers are the same for every architecture; the cross
      // compiler looks there only after its own system headers.
      '-DCMAKE_C_FLAGS=-idirafter /usr/include', '-DCMAKE_CXX_FLAGS=-idirafter /usr/include');
  }
  const cdefs = defs.map((d) => d.replace(/^-D/, '--CD'));
  if (fresh) fs.rmSync(path.join(root, t.out), { recursive: true, force: true });
  const args = ['--out', t.out, '--arch', t.arch, ...cdefs];
  const log = execFileSync(process.execPath, [cmakeJs, 'configure', ...args], { cwd: root, encoding: 'utf8' });
  if (/not found; (Redis|NATS) support is left out/.test(log)) {
    throw new Error(`prebuild ${name}: a client header is missing, and a prebuild must carry both back ends:\n${log}`);
  }
  execFileSync(process.execPath, [cmakeJs, 'build', ...args], { cwd: root, stdio: ['ignore', 'ignore', 'inherit'] });
  const built = path.join(root, t.out, 'Release', 'ratewarden.node');
  const machine = elfMachine(built);
  if (machine !== t.machine) throw new Error(`prebuild ${name}: ${built} is for ELF machine ${machine}, not ${t.machine}`);
  // libatomic is not linked, and many machines lack it: a 16-byte __atomic
  // builtin would make the add-on fail at its first call there.
  const undefinedSymbols = execFileSync(t.cross ? `${t.cross}-nm` : 'nm', ['-D', '--undefined-only', built], { encoding: 'utf8' });
  const atomics = undefinedSymbols.split('\n').map((l) => l.trim().split(/\s+/).pop()).filter((s) => /^__atomic_/.test(s));
  if (atomics.length) throw new Error(`prebuild ${name}: the add-on needs libatomic (${atomics.join(', ')})`);
  const tooNew = tooNewVersions(built, t.cross ? `${t.cross}-objdump` : 'objdump');
  if (tooNew.length) {
    throw new Error(`prebuild ${name}: the add-on needs ${tooNew.join(', ')}, newer than the promised ` +
      `glibc ${runtimeLimits.GLIBC} and GLIBCXX_${runtimeLimits.GLIBCXX}`);
  }
  return built;
}

/** Builds `name` afresh into prebuilds/<name>-glibc/ratewarden.node, stripped. */
function build(name) {
  const t = targets[name];
  const built = compile(name, { fresh: true });
  const dir = path.join(root, 'prebuilds', `${name}-glibc`);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'ratewarden.node');
  fs.copyFileSync(built, file);
  execFileSync(t.cross ? `${t.cross}-strip` : 'strip', ['--strip-unneeded', file]);
  console.error(`prebuild ${name}: ${path.relative(root, file)}`);
  return file;
}

function main(args) {
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  if (args[0] === '--clean') return;
  const wanted = args.length ? args : promisedTargets();
  // Checked before anything is built: a missing compiler fails at once.
  const faults = wanted.map((name) => [name, missingTool(name)]).filter(([, why]) => why);
  if (faults.length) {
    throw new Error(faults.map(([name, why]) => `prebuild ${name}: ${why}`).join('\n') +
      (args.length ? '' : '\nThe package promises a prebuild for each of these; install what is missing, or the tarball would lack them.'));
  }
  for (const name of wanted) build(name);
}

module.exports = { targets, promisedTargets, missingTool, compile, elfMachine, tooNewVersions, runtimeLimits };

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
}
