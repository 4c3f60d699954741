'use strict';
// The fenced code blocks of the Markdown docs, read as the docs test runs
// them. The words after a block's language say how: see the table `WORDS`.
const fs = require('node:fs');
const { builtinModules } = require('node:module');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

const RUNNABLE = new Set(['js', 'javascript']);
const WORDS = {
  redis: 'needs a Redis (REDIS_HOST, REDIS_PORT, REDIS_URL)',
  nats: 'needs a nats-server -js (NATS_URL)',
  continues: 'runs after the blocks before it in the same file, as one program',
  serves: 'listens: the test sends it GET / and ends it',
  fragment: 'not run: a piece of a larger program',
};

/**
 * Every fenced block of `file` (a path relative to the repository):
 * { file, line, lang, words, code }, `line` being the fence's line (1-based).
 * Fences may be indented (inside a list item); the indent is taken off.
 */
function extractBlocks(file) {
  const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^( *)(`{3,}|~{3,})(.*)$/.exec(lines[i]);
    if (!open) continue;
    const [, indent, fence, info] = open;
    const [lang = '', ...words] = info.trim().split(/\s+/).filter(Boolean);
    const body = [];
    let j = i + 1;
    const close = new RegExp(`^ *${fence[0] === '`' ? '`' : '~'}{${fence.length},}\\s*$`);
    for (; j < lines.length && !close.test(lines[j]); j++) {
      body.push(lines[j].startsWith(indent) ? lines[j].slice(indent.length) : lines[j].trimStart());
    }
    if (j === lines.length) throw new Error(`${file}:${i + 1}: a code block that is never closed`);
    blocks.push({ file, line: i + 1, lang: lang.toLowerCase(), words, code: body.join('\n') + '\n' });
    i = j;
  }
  return blocks;
}

/** README.md and every docs/*.md, in that order. */
function docFiles() {
  const docs = fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).sort();
  return ['README.md', ...docs.map((f) => `docs/${f}`)];
}

/** What is wrong with a block's marking, or null. */
function markingFault(block) {
  if (!block.lang) return 'has no language: say `js`, `sh`, `ts`, `text`, ...';
  const unknown = block.words.filter((w) => !(w in WORDS));
  if (unknown.length) return `has unknown word(s) ${unknown.join(', ')}; known: ${Object.keys(WORDS).join(', ')}`;
  if (block.words.length && !RUNNABLE.has(block.lang)) return `is \`${block.lang}\`, which is never run, but has words`;
  if (block.words.includes('fragment') && block.words.length > 1) return 'is a fragment, so it takes no other word';
  return null;
}

/**
 * The runnable blocks of one file grouped into programs: a block that does
 * not continue starts a program, and each `continues` block is added to the
 * one before it. Fragments and blocks of other languages are left out.
 */
function programs(blocks) {
  const out = [];
  for (const b of blocks) {
    if (!RUNNABLE.has(b.lang) || b.words.includes('fragment')) continue;
    if (b.words.includes('continues')) {
      const last = out[out.length - 1];
      if (!last || last.file !== b.file) throw new Error(`${b.file}:${b.line}: continues, but no block before it runs`);
      last.blocks.push(b);
    } else {
      out.push({ file: b.file, blocks: [b] });
    }
  }
  for (const p of out) {
    p.words = new Set(p.blocks.flatMap((b) => b.words));
    p.code = p.blocks.map((b) => b.code).join('');
    p.checkedCode = p.blocks.map((b) => withChecks(b)).join('');
    p.esm = /^\s*(import\s[^(]|import\{|export\s)/m.test(p.code);
  }
  return out;
}

// `expr; // value`, the value a literal: the line the test checks. Lines
// that declare or control (`const`, `if`, ...) are left alone.
const CHECKED = /^(\s*)((?:await\s+)?(?!(?:const|let|var|if|for|while|return|throw|function|class|import|export)\b)[^;\/]*?[^\s;]);\s*\/\/\s*(-?\d[\d_]*(?:\.\d+)?|true|false|null|'[^'\\]*'|"[^"\\]*")\s*$/;

/** A block's code with each `expr; // value` line made to check its value, line for line. */
function withChecks(block) {
  return block.code.split('\n').map((line, i) => {
    const m = CHECKED.exec(line);
    if (!m) return line;
    const where = JSON.stringify(`${block.file}:${block.line + 1 + i}`);
    return `${m[1]}__docCheck((${m[2]}), ${m[3]}, ${where});`;
  }).join('\n');
}

/** The file:line of the block that holds line `n` (1-based) of a program's code. */
function blockLineOf(program, n) {
  let start = 1;
  for (const b of program.blocks) {
    const count = b.code.split('\n').length - 1;
    if (n < start + count) return `${b.file}:${b.line + 1 + (n - start)}`;
    start += count;
  }
  return `${program.file}:${program.blocks[0].line}`;
}

/** The bare module names a program requires or imports. */
function modulesOf(code) {
  const names = new Set();
  const re = /\brequire\(\s*['"]([^'"]+)['"]\s*\)|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)|\bfrom\s+['"]([^'"]+)['"]|^\s*import\s+['"]([^'"]+)['"]/gm;
  for (const m of code.matchAll(re)) {
    const spec = m[1] || m[2] || m[3] || m[4];
    if (!spec.startsWith('.') && !spec.startsWith('/')) names.add(spec);
  }
  return [...names];
}

/** Why `spec` would not resolve for a user of this package with its devDependencies, or null. */
function moduleFault(spec, pkg) {
  if (spec.startsWith('node:') || builtinModules.includes(spec)) return null;
  const name = spec.startsWith('@') ? spec.split('/').slice(0, 2).join('/') : spec.split('/')[0];
  if (name === pkg.name) {
    const sub = `.${spec.slice(name.length)}`;
    return sub in pkg.exports ? null : `${spec} is not among the package's exports`;
  }
  if (!(name in (pkg.devDependencies || {}))) return `${name} is not a devDependency of the package`;
  return null;
}

/**
 * A directory where a program runs as it would in a user's project: its
 * node_modules holds the package itself (the working tree) beside the
 * repository's own node_modules. Returns { dir, cleanup }.
 */
function makeProjectDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ratewarden-docs-'));
  const modules = path.join(dir, 'node_modules');
  fs.mkdirSync(modules);
  const ours = path.join(root, 'node_modules');
  for (const entry of fs.readdirSync(ours)) {
    if (entry.startsWith('.')) continue;
    fs.symlinkSync(path.join(ours, entry), path.join(modules, entry));
  }
  fs.symlinkSync(root, path.join(modules, require(path.join(root, 'package.json')).name));
  return { dir, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

/** What a `sh` block names that does not exist: `npm run` scripts and `node` files. */
function shellFaults(block, pkg) {
  const faults = [];
  for (const line of block.code.split('\n')) {
    const cmd = line.replace(/#.*$/, '');
    for (const m of cmd.matchAll(/\bnpm run\s+([\w:.-]+)/g)) {
      if (!(m[1] in pkg.scripts)) faults.push(`npm run ${m[1]}: no such script`);
    }
    for (const m of cmd.matchAll(/(?:^|[\s;&|])node\s+((?:\.{0,2}\/)?[\w./-]+\.m?js)\b/g)) {
      if (!fs.existsSync(path.join(root, m[1]))) faults.push(`node ${m[1]}: no such file`);
    }
  }
  return faults;
}

module.exports = {
  WORDS, RUNNABLE, CHECKED, withChecks, extractBlocks, docFiles, markingFault, programs, blockLineOf, modulesOf, moduleFault,
  makeProjectDir, shellFaults, root,
};
