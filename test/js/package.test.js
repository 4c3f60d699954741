'use strict';
// The package as npm publishes it: `npm pack` ships a prebuilt add-on, and
// the tarball installed with --ignore-scripts into an empty folder, by an npm
// that finds neither cmake nor a compiler on its PATH and may not go online,
// loads by require and by import.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const npmCli = path.join(path.dirname(fs.realpathSync(process.execPath)), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js');

// `npm pack` builds every promised prebuild, or fails: it needs their compilers.
const missingCompiler = require('../../scripts/prebuild.js').promisedTargets()
  .map((name) => require('../../scripts/prebuild.js').missingTool(name)).filter(Boolean);

test('the packed tarball installs without build tools, and both module systems load it', {
  skip: missingCompiler.length ? `npm pack needs ${missingCompiler.join(', ')}` : false,
}, () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ratewarden-pack-'));
  try {
    // A PATH with node alone.
    const bin = path.join(scratch, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    const env = { ...process.env, PATH: bin, npm_config_cache: process.env.npm_config_cache || path.join(os.homedir(), '.npm') };
    for (const tool of ['cmake', 'g++', 'c++', 'cc', 'make']) assert.ok(!fs.existsSync(path.join(bin, tool)));

    const packed = JSON.parse(execFileSync(process.execPath, [npmCli, 'pack', '--json', '--pack-destination', scratch],
      { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 }));
    const files = packed[0].files.map((f) => f.path);
    for (const target of ['linux-x64', 'linux-arm64']) {
      assert.ok(files.includes(`prebuilds/${target}-glibc/ratewarden.node`), `${target} is prebuilt:\n${files.join('\n')}`);
    }
    for (const f of ['LICENSE', 'CHANGELOG.md', 'README.md', 'scripts/install.js', 'lib/binding.js', 'CMakeLists.txt']) {
      assert.ok(files.includes(f), `${f} is shipped`);
    }
    assert.ok(!files.some((f) => f.startsWith('build/') || f.startsWith('test/')), 'no build tree, no tests');
    assert.ok(!fs.existsSync(path.join(root, 'prebuilds')), 'postpack leaves the working tree without prebuilds');

    const app = path.join(scratch, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","version":"1.0.0","private":true}\n');
    // The build tools are optional dependencies, needed only to compile from source.
    execFileSync(process.execPath, [npmCli, 'install', '--ignore-scripts', '--omit=optional', '--offline', '--no-audit', '--no-fund',
      path.join(scratch, packed[0].filename)], { cwd: app, env, stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 });

    const use = `
      const w = new RateWarden(); w.createLimiter('k', 1, 60000);
      console.log(JSON.stringify([w.tryRequest('k'), w.tryRequest('k'), typeof rateLimit]));`;
    const cjs = execFileSync(process.execPath, ['-e',
      `const { RateWarden } = require('ratewarden'); const { rateLimit } = require('ratewarden/http'); ${use}`],
    { cwd: app, env, encoding: 'utf8' });
    const esm = execFileSync(process.execPath, ['--input-type=module', '-e',
      `import { RateWarden } from 'ratewarden'; import { rateLimit } from 'ratewarden/http'; ${use}`],
    { cwd: app, env, encoding: 'utf8' });
    assert.deepEqual([JSON.parse(cjs), JSON.parse(esm)], [[true, false, 'function'], [true, false, 'function']]);
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'ratewarden', 'build')), 'nothing was compiled');
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
