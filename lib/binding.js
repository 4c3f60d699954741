'use strict';
// Loads the compiled add-on. It is built from source by `npm install`, so a
// missing file means the build never ran (or was cleaned away).
const path = require('node:path');

const file = path.join(__dirname, '..', 'build', 'Release', 'ratewarden.node');

let binding;
try {
  binding = require(file);
} catch (err) {
  if (err.code !== 'MODULE_NOT_FOUND') throw err;
  throw new Error(
    `ratewarden: the native module ${file} is missing; run \`npm install\` ` +
      '(or `npm rebuild`) in the ratewarden package to build it',
    { cause: err },
  );
}

require('./fleet-lease').install(binding.RateWarden);

module.exports = binding;
