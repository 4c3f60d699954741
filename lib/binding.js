'use strict';
// Loads the add-on: the prebuild shipped for this platform when it loads,
// else the one compiled from source. Needs no npm package at run time.
const { platformTag, prebuildFile, builtFile } = require('./addon-files');

function load() {
  const prebuilt = prebuildFile();
  let prebuildError;
  if (prebuilt) {
    try {
      return require(prebuilt);
    } catch (err) {
      // A glibc older than the prebuild needs, say: a build from source may still fit.
      prebuildError = err;
    }
  }
  try {
    return require(builtFile);
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    const why = prebuildError
      ? `the prebuilt add-on ${prebuilt} does not load here (${prebuildError.message})`
      : `no prebuilt add-on is shipped for ${platformTag()}`;
    throw new Error(
      `ratewarden: ${why}, and none was compiled from source (${builtFile} is missing). ` +
        'Install cmake and a C++17 compiler (apt-get install cmake g++), then run `npm rebuild ratewarden`.',
      { cause: prebuildError || err },
    );
  }
}

const binding = load();
// The constructor has lib/options.js read and check its options.
const { readOptions, readNats } = require('./options');
binding.RateWarden[Symbol.for('ratewarden.options')](readOptions, readNats);
require('./warden').install(binding.RateWarden);
require('./policy').install(binding.RateWarden);

module.exports = binding;
