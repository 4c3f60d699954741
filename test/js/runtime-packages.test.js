'use strict';
// The README's install section says which Debian runtime packages are enough
// for a shared budget: the client libraries that the add-on opens must be
// files of exactly those packages, not of the -dev ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { which } = require('../support/servers.js');

const root = path.join(__dirname, '..', '..');

// The libraries a process opens through the add-on, as the dynamic loader reports them.
function openedLibraries() {
  const script = `const { RateWarden } = require(${JSON.stringify(root)});
    for (const options of [{ redis: { host: '127.0.0.1', port: 1 } }, { nats: { servers: 'nats://127.0.0.1:1', timeoutMs: 100 } }]) {
      try { new RateWarden(options); } catch {}
    }`;
  const r = spawnSync(process.execPath, ['-e', script], { env: { ...process.env, LD_DEBUG: 'files' }, encoding: 'utf8' });
  const names = [...r.stderr.matchAll(/file=(lib(?:hiredis|nats)\.so[^\s]*) \[\d+\];\s+dynamically loaded/g)].map((m) => m[1]);
  return [...new Set(names)];
}

// The installed path of a library name, from the loader's cache.
function libraryPath(name) {
  const line = execFileSync(which('ldconfig') || 'ldconfig', ['-p'], { encoding: 'utf8' })
    .split('\n').find((l) => l.trim().startsWith(`${name} `));
  return line && line.split('=> ')[1].trim();
}

test('the libraries a shared budget opens belong to the runtime packages the README names', (t) => {
  if (!which('dpkg')) return t.skip('not a Debian system');
  const install = fs.readFileSync(path.join(root, 'README.md'), 'utf8').split('\n## Install')[1].split('\n## ')[0];
  const named = [...install.matchAll(/apt-get install (lib(?:hiredis|nats)[\w.]*)`/g)].map((m) => m[1]);
  assert.deepEqual(named.sort(), ['libhiredis0.14', 'libnats3.4']);
  const opened = openedLibraries();
  assert.equal(opened.length, 2, `one library for each back end, not ${opened.join(', ')}`);
  const owners = opened.map((name) => {
    const file = libraryPath(name);
    assert.ok(file, `${name} is in the loader's cache`);
    // dpkg -S names the package that installed the file (its real path, in /usr/lib).
    const real = fs.realpathSync(file);
    return execFileSync('dpkg', ['-S', real], { encoding: 'utf8' }).split(':')[0];
  });
  assert.deepEqual(owners.sort(), named);
});
