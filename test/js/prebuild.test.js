'use strict';
// The prebuilds the package promises: `npm pack` builds each of them or
// fails, and the README promises exactly the package's os and cpu.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const prebuild = require('../../scripts/prebuild.js');

const root = path.join(__dirname, '..', '..');

test('the README promises prebuilds for exactly the targets the package builds', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const line = /^- Prebuilt: (.*)$/m.exec(readme);
  assert.ok(line, 'the Compatibility section has a "- Prebuilt:" line');
  const named = [...line[1].matchAll(/`(linux-[\w]+)`/g)].map((m) => m[1]);
  assert.deepEqual(named.sort(), prebuild.promisedTargets().sort());
  assert.deepEqual(prebuild.promisedTargets().sort(), ['linux-arm64', 'linux-x64']);
});

test('prepack fails at once, building nothing, when the compiler of a promised prebuild is missing', (t) => {
  // A PATH with node and sh, and no cross compiler.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'ratewarden-prebuild-'));
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'prebuild.js')], {
    cwd: root, env: { ...process.env, PATH: bin }, encoding: 'utf8', timeout: 60_000,
  });
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /^prebuild linux-arm64: no aarch64-linux-gnu-g\+\+ \(apt-get install g\+\+-aarch64-linux-gnu\)$/m);
  assert.match(r.stderr, /promises a prebuild/);
  assert.doesNotMatch(r.stderr, /SKIPPED/);
  assert.ok(!fs.existsSync(path.join(root, 'prebuilds')), 'nothing built');
});

test('the ELF checks: the machine, and the runtimes the README promises', (t) => {
  const x64 = path.join(root, 'build', 'Release', 'ratewarden.node');
  if (!fs.existsSync(x64)) return t.skip('no build/Release/ratewarden.node');
  assert.equal(prebuild.elfMachine(x64), prebuild.targets['linux-x64'].machine);
  assert.equal(prebuild.elfMachine(path.join(root, 'package.json')), null);
  // This machine's own libstdc++ is newer than the promise: the check must see it.
  const libstdcxx = fs.realpathSync('/usr/lib/x86_64-linux-gnu/libstdc++.so.6');
  assert.ok(prebuild.tooNewVersions(libstdcxx, 'objdump').some((v) => v.startsWith('GLIBCXX_')));
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  assert.match(readme, new RegExp(`glibc ${prebuild.runtimeLimits.GLIBC.replace('.', '\\.')} or later and the\\s+libstdc\\+\\+ of GCC 11`));
});
