'use strict';
// The package by its name, from both module systems: import and require give
// the same objects, and everything the package.json points at is published.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const pkg = require(path.join(root, 'package.json'));

// Runs as an ES module inside the package, so that 'ratewarden' resolves to
// this package by its own name.
function runModule(source) {
  return execFileSync(process.execPath, ['--input-type=module', '-e', source], { cwd: root, encoding: 'utf8' });
}

test('import and require give the same working objects', () => {
  const out = runModule(`
    import { createRequire } from 'node:module';
    import { RateWarden } from 'ratewarden';
    import entry from 'ratewarden';
    import * as http from 'ratewarden/http';
    import httpDefault from 'ratewarden/http';
    const require = createRequire(import.meta.url);
    const cjs = require('ratewarden');
    const cjsHttp = require('ratewarden/http');
    const w = new RateWarden();
    w.createLimiter('k', 1, 60000);
    console.log(JSON.stringify({
      sameClass: RateWarden === cjs.RateWarden,
      sameDefault: entry === cjs,
      httpNames: Object.keys(http).filter((n) => n !== 'default').sort(),
      sameHttp: Object.keys(cjsHttp).every((n) => http[n] === cjsHttp[n]) && httpDefault === cjsHttp,
      decisions: [w.tryRequest('k'), w.tryRequest('k')],
    }));
  `);
  assert.deepEqual(JSON.parse(out), {
    sameClass: true,
    sameDefault: true,
    httpNames: ['RateLimitGate', 'addressKey', 'clientAddress', 'monotonicNow', 'normalizeAddress', 'rateLimit'],
    sameHttp: true,
    decisions: [true, false],
  });
  const cjs = require('ratewarden');
  assert.equal(typeof cjs.RateWarden, 'function');
  assert.equal(require('ratewarden/http').rateLimit.length, 2);
});

test('every file that package.json names is in the published package', () => {
  const listing = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], {
    cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
  }));
  const published = new Set(listing[0].files.map((f) => f.path));
  const named = [pkg.main, pkg.types];
  for (const target of Object.values(pkg.exports)) {
    named.push(...(typeof target === 'string' ? [target] : Object.values(target)));
  }
  for (const file of named) assert.ok(published.has(path.normalize(file)), `${file} is not published`);
});
