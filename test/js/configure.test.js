'use strict';
// The build's header checks search again on every configure: a header that
// appears between two configures of one build tree is seen by the second.
// The compiler is kept from the system headers (-nostdinc) so that a probe
// header in a scratch folder is the only hiredis/hiredis.h it can find.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

test('a header installed after the first configure is found by the next one', () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ratewarden-configure-'));
  try {
    const include = path.join(scratch, 'include');
    fs.mkdirSync(include);
    const configure = () => execFileSync('cmake', ['-S', root, '-B', path.join(scratch, 'build'),
      '-DCMAKE_REQUIRED_FLAGS=-nostdinc', `-DCMAKE_REQUIRED_INCLUDES=${include}`],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 });
    const missing = /hiredis\/hiredis\.h not found/;

    assert.match(configure(), missing);
    fs.mkdirSync(path.join(include, 'hiredis'));
    fs.writeFileSync(path.join(include, 'hiredis', 'hiredis.h'), '/* probe */\n');
    assert.doesNotMatch(configure(), missing);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
