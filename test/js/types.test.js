'use strict';
// The published types: correct use compiles, each wrong use fails on its own
// line, and the declared class is the class the add-on defines.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const typesDir = path.join(root, 'test', 'types');
const tsc = require.resolve('typescript/bin/tsc');

function compile(project) {
  const r = spawnSync(process.execPath, [tsc, '-p', path.join(typesDir, project), '--pretty', 'false'], {
    cwd: root, encoding: 'utf8',
  });
  return { status: r.status, output: r.stdout + r.stderr };
}

test('correct use compiles, through import and through require', () => {
  const r = compile('tsconfig.json');
  assert.equal(r.status, 0, r.output);
});

test('every wrong use is rejected on its own line, and nothing else is', () => {
  const file = path.join(typesDir, 'bad.mts');
  const marked = fs.readFileSync(file, 'utf8').split('\n')
    .map((line, i) => (line.includes('// rejected') ? i + 1 : 0)).filter(Boolean);
  assert.ok(marked.length >= 10);
  const r = compile('tsconfig.bad.json');
  assert.notEqual(r.status, 0);
  const failing = [...new Set([...r.output.matchAll(/bad\.mts\((\d+),\d+\): error TS\d+/g)].map((m) => Number(m[1])))];
  assert.deepEqual(failing.sort((a, b) => a - b), marked, r.output);
});

test('the declared methods are exactly those of the add-on class', () => {
  const ts = require('typescript');
  const source = ts.createSourceFile('index.d.ts', fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8'),
    ts.ScriptTarget.Latest, true);
  const cls = source.statements.find((s) => ts.isClassDeclaration(s) && s.name.text === 'RateWarden');
  const isStatic = (m) => (m.modifiers || []).some((k) => k.kind === ts.SyntaxKind.StaticKeyword);
  const methods = cls.members.filter(ts.isMethodDeclaration);
  const { RateWarden } = require(root);
  const actual = Object.getOwnPropertyNames(RateWarden.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(methods.filter((m) => !isStatic(m)).map((m) => m.name.text), actual);
  assert.ok(actual.length >= 16);
  const statics = Object.getOwnPropertyNames(RateWarden).filter((n) => typeof RateWarden[n] === 'function');
  assert.deepEqual(methods.filter(isStatic).map((m) => m.name.text), statics);
});
