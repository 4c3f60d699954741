'use strict';
// Each entry point's types are found by TypeScript both ways a project may
// resolve modules: `node10` (which reads `types` and `typesVersions`, not
// `exports`) and `nodenext` (which reads `exports`), from a project that has
// the package in its node_modules.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const ts = require('typescript');

const root = path.join(__dirname, '..', '..');
const pkg = require('../../package.json');
const tsc = require.resolve('typescript/bin/tsc');

// Every subpath of `exports` that has types, with its declaration file.
const typed = Object.entries(pkg.exports)
  .filter(([, target]) => typeof target === 'object' && target.types)
  .map(([sub, target]) => ({ specifier: pkg.name + sub.slice(1), file: path.join(root, target.types) }));

const RESOLUTIONS = {
  node10: { module: ts.ModuleKind.CommonJS, moduleResolution: ts.ModuleResolutionKind.Node10 },
  nodenext: { module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext },
};

// A user's project: its node_modules holds the package (this tree) and typescript's @types/node.
function makeProject(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ratewarden-types-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules', '@types'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', pkg.name));
  fs.symlinkSync(path.join(root, 'node_modules', '@types', 'node'), path.join(dir, 'node_modules', '@types', 'node'));
  return dir;
}

test('typesVersions maps every typed subpath to the declarations that exports names', () => {
  const mapped = (pkg.typesVersions && pkg.typesVersions['*']) || {};
  for (const { specifier, file } of typed) {
    const sub = specifier.slice(pkg.name.length + 1);
    if (!sub) continue; // the package itself: `types`
    assert.deepEqual((mapped[sub] || []).map((f) => path.join(root, f)), [file], `typesVersions of ${sub}`);
  }
  // And nothing beyond them: a stale entry would give node10 types of a subpath that does not exist.
  assert.deepEqual(Object.keys(mapped).sort(), typed.map((e) => e.specifier.slice(pkg.name.length + 1)).filter(Boolean).sort());
  assert.equal(path.join(root, pkg.types), typed.find((e) => e.specifier === pkg.name).file);
  assert.ok(typed.length >= 3, 'the package, ratewarden/http, ratewarden/fleet at least');
});

test('every typed entry point resolves to its declarations under node10 and under nodenext', (t) => {
  const dir = makeProject(t);
  const from = path.join(dir, 'index.ts');
  for (const [name, options] of Object.entries(RESOLUTIONS)) {
    for (const { specifier, file } of typed) {
      const { resolvedModule } = ts.resolveModuleName(specifier, from, options, ts.sys);
      assert.equal(resolvedModule && fs.realpathSync(resolvedModule.resolvedFileName), file, `${specifier} under ${name}`);
    }
  }
});

test('a project importing every entry point compiles under node10 and under nodenext', (t) => {
  const dir = makeProject(t);
  const lines = typed.map(({ specifier }, i) => `import * as m${i} from '${specifier}';\nexport type T${i} = typeof m${i};`);
  fs.writeFileSync(path.join(dir, 'index.ts'), `${lines.join('\n')}\n`);
  for (const [name, resolution] of [['node10', 'node10'], ['nodenext', 'nodenext']]) {
    const tsconfig = {
      compilerOptions: {
        strict: true, noEmit: true, target: 'es2022', types: ['node'], esModuleInterop: true,
        module: resolution === 'node10' ? 'commonjs' : 'nodenext', moduleResolution: resolution,
        // node10 is on its way out of TypeScript; it is what older projects still have.
        ...(resolution === 'node10' ? { ignoreDeprecations: '5.0' } : {}),
      },
      files: ['index.ts'],
    };
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(tsconfig));
    const r = spawnSync(process.execPath, [tsc, '-p', dir, '--pretty', 'false'], { cwd: dir, encoding: 'utf8' });
    assert.equal(r.status, 0, `${name}:\n${r.stdout}${r.stderr}`);
  }
});
