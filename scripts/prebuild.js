'use strict';
// `npm pack` (prepack): builds the add-ons that the tarball ships in
// prebuilds/, each in a build tree of its own and with both back ends. They
// link libstdc++ dynamically: linked in, it would raise the glibc they need
// from 2.34 to 2.36.
// `postpack` removes prebuilds/ again: in a working tree the loader must find
// the add-on built from the sources at hand, not a stale prebuild.
//
//   node scripts/prebuild.js [linux-x64] [linux-arm64]   (default: every target whose compiler is here)
//   node scripts/prebuild.js --clean
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');

const targets = {
  'linux-x64': { arch: 'x64', out: 'build-prebuild-x64', cross: null },
  'linux-arm64': { arch: 'arm64', out: 'build-prebuild-arm64', cross: 'aarch64-linux-gnu' },
};

const onPath = (exe) => spawnSync('sh', ['-c', `command -v ${exe}`], { stdio: 'ignore' }).status === 0;

function build(name, t) {
  const defs = [];
  if (t.cross) {
    defs.push('-DCMAKE_SYSTEM_NAME=Linux', '-DCMAKE_SYSTEM_PROCESSOR=aarch64',
      `-DCMAKE_C_COMPILER=${t.cross}-gcc`, `-DCMAKE_CXX_COMPILER=${t.cross}-g++`,
      // The client headers are the same for every architecture; the cross
      // compiler looks there only after its own system headers.
      '-DCMAKE_C_FLAGS=-idirafter /usr/include', '-DCMAKE_CXX_FLAGS=-idirafter /usr/include');
  }
  const cdefs = defs.map((d) => d.replace(/^-D/, '--CD'));
  // From scratch every time: a release must not inherit a cached setting.
  fs.rmSync(path.join(root, t.out), { recursive: true, force: true });
  const args = ['--out', t.out, '--arch', t.arch, ...cdefs];
  const log = execFileSync(process.execPath, [cmakeJs, 'configure', ...args], { cwd: root, encoding: 'utf8' });
  if (/not found; (Redis|NATS) support is left out/.test(log)) {
    throw new Error(`prebuild ${name}: a client header is missing, and a prebuild must carry both back ends:\n${log}`);
  }
  execFileSync(process.execPath, [cmakeJs, 'build', ...args], { cwd: root, stdio: ['ignore', 'ignore', 'inherit'] });
  const dir = path.join(root, 'prebuilds', `${name}-glibc`);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'ratewarden.node');
  fs.copyFileSync(path.join(root, t.out, 'Release', 'ratewarden.node'), file);
  execFileSync(t.cross ? `${t.cross}-strip` : 'strip', ['--strip-unneeded', file]);
  console.error(`prebuild ${name}: ${path.relative(root, file)}`);
}

const args = process.argv.slice(2);
if (args[0] === '--clean') {
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
} else {
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  const wanted = args.length ? args : Object.keys(targets);
  for (const name of wanted) {
    const t = targets[name];
    if (!t) throw new Error(`prebuild: unknown target ${name}; known: ${Object.keys(targets).join(', ')}`);
    if (t.cross && !onPath(`${t.cross}-g++`)) {
      console.error(`prebuild ${name}: SKIPPED, no ${t.cross}-g++ (apt-get install g++-${t.cross})`);
      continue;
    }
    build(name, t);
  }
}
