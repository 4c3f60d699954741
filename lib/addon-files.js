'use strict';
// Where the add-on may be: a prebuild shipped in the package for one
// platform, or the file that a build from source leaves in build/.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

// A prebuild links against glibc, so it names the C library it needs.
function libc() {
  if (process.platform !== 'linux') return '';
  const report = process.report && process.report.getReport();
  return report && report.header && report.header.glibcVersionRuntime ? '-glibc' : '-musl';
}

/** Directory name of the prebuild that would fit this process. */
function platformTag() {
  return `${process.platform}-${process.arch}${libc()}`;
}

/** The prebuilt add-on shipped for this process's platform, or null. */
function prebuildFile() {
  const file = path.join(root, 'prebuilds', platformTag(), 'ratewarden.node');
  return fs.existsSync(file) ? file : null;
}

const builtFile = path.join(root, 'build', 'Release', 'ratewarden.node');

module.exports = { platformTag, prebuildFile, builtFile };
