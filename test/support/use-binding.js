'use strict';
// Preloaded (node --require) by scripts that run the JavaScript suite against
// another build of the add-on, such as the debug build. Every load of a
// ratewarden.node is sent to the file named by RATEWARDEN_TEST_BINDING, so the
// package entry stays exactly as users get it. Test-side only: the library
// itself reads no environment variables.
const path = require('node:path');
const fs = require('node:fs');

const target = process.env.RATEWARDEN_TEST_BINDING;
if (target) {
  const wanted = path.resolve(target);
  const log = process.env.RATEWARDEN_TEST_BINDING_LOG;
  const dlopen = process.dlopen;
  process.dlopen = function (module, filename, ...rest) {
    if (path.basename(filename) === 'ratewarden.node' && path.resolve(filename) !== wanted) {
      if (log) fs.appendFileSync(log, `${process.pid} ${filename} -> ${wanted}\n`);
      filename = wanted;
    }
    return dlopen.call(this, module, filename, ...rest);
  };
}
