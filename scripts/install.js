'use strict';
// `npm install` of the package: nothing to do when the shipped prebuild
// loads here; otherwise compile from source with cmake-js. Configure runs
// every time, so that headers installed since the last build are found.
const { execFileSync } = require('node:child_process');
const { prebuildFile } = require('../lib/addon-files');

const prebuilt = prebuildFile();
if (prebuilt) {
  try {
    require(prebuilt);
    process.exit(0);
  } catch (err) {
    console.error(`ratewarden: the prebuilt add-on does not load here (${err.message}); compiling from source`);
  }
}

let cmakeJs;
try {
  cmakeJs = require.resolve('cmake-js/bin/cmake-js');
} catch {
  console.error('ratewarden: no prebuilt add-on fits this platform, and cmake-js, which compiles one, is missing; ' +
    'install the package again with its dependencies');
  process.exit(1);
}
const root = require('node:path').join(__dirname, '..');
try {
  for (const command of ['configure', 'build']) {
    execFileSync(process.execPath, [cmakeJs, command], { cwd: root, stdio: 'inherit' });
  }
} catch {
  console.error('ratewarden: compiling the add-on failed. It needs cmake and a C++17 compiler ' +
    '(apt-get install cmake g++); install them, then run `npm rebuild ratewarden`.');
  process.exit(1);
}
