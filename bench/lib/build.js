'use strict';
// Builds what the benchmark needs and says what it could not build. Nothing
// is fetched: cmake-js takes the Node-API headers from node-api-headers.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const bench = path.join(__dirname, '..');
const root = path.join(bench, '..');
const cmakeJs = path.join(root, 'node_modules', '.bin', 'cmake-js');

function run(cmd, args, cwd) {
  const r = spawnSync(cmd, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  if (r.error) return `${cmd}: ${r.error.message}`;
  if (r.status !== 0) return `${cmd} ${args.slice(0, 2).join(' ')} failed:\n${(r.stdout + r.stderr).slice(-3000)}`;
  return null;
}

function newer(target, sources) {
  if (!fs.existsSync(target)) return true;
  const t = fs.statSync(target).mtimeMs;
  return sources.some((s) => fs.existsSync(s) && fs.statSync(s).mtimeMs > t);
}

function sourcesIn(dir, re) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => re.test(f)).map((f) => path.join(dir, f));
}

// The peers are devDependencies; a production install leaves them out.
function peers(log) {
  const missing = ['rate-limiter-flexible', 'limiter'].filter((m) => {
    try { require.resolve(m, { paths: [root] }); return false; } catch { return true; }
  });
  if (missing.length === 0) return null;
  log(`installing ${missing.join(', ')}`);
  return run('npm', ['install', '--no-save', '--ignore-scripts', '--no-audit', '--no-fund', ...missing], root);
}

// The add-on itself, when the sources are there and it is missing or stale.
function addon(log) {
  const out = path.join(root, 'build', 'Release', 'ratewarden.node');
  const srcs = [...sourcesIn(path.join(root, 'src'), /\.(cc|h)$/), ...sourcesIn(path.join(root, 'src', 'core'), /\.(cc|h)$/),
    ...sourcesIn(path.join(root, 'src', 'storage'), /\.(cc|h|cmake)$/)];
  if (!fs.existsSync(path.join(root, 'index.js'))) return 'index.js is not there yet';
  // A build description that appeared or changed after the build tree was
  // configured (the storage back ends, say) needs a fresh configure.
  const cache = path.join(root, 'build', 'CMakeCache.txt');
  const described = [path.join(root, 'CMakeLists.txt'), path.join(root, 'src', 'storage', 'storage.cmake')];
  if (fs.existsSync(cache) && newer(cache, described)) {
    log('reconfiguring and building the add-on (cmake-js rebuild)');
    return run(cmakeJs, ['rebuild'], root);
  }
  if (!newer(out, srcs)) return null;
  log('building the add-on (cmake-js compile)');
  return run(cmakeJs, ['compile'], root);
}

function floor(log) {
  const dir = path.join(bench, 'floor');
  const out = path.join(dir, 'build', 'Release', 'floor.node');
  if (!newer(out, [path.join(dir, 'floor.cc'), path.join(dir, 'CMakeLists.txt')])) return null;
  log('building the floor add-on (cmake-js compile)');
  return run(cmakeJs, ['compile', '--directory', dir, '--out', path.join(dir, 'build')], root);
}

function native(log) {
  const dir = path.join(bench, 'native');
  const out = path.join(dir, 'build');
  log('building the native benchmarks (cmake)');
  return run('cmake', ['-S', dir, '-B', out, '-DCMAKE_BUILD_TYPE=Release'], root)
    || run('cmake', ['--build', out, '-j', String(Math.max(1, require('node:os').availableParallelism?.() || 2))], root);
}

const nativeBin = (name) => {
  const p = path.join(bench, 'native', 'build', name);
  return fs.existsSync(p) ? p : null;
};

module.exports = { peers, addon, floor, native, nativeBin, root };
