'use strict';
// Preloaded (node --require) into every docs block the docs test runs.
//
// `__docCheck` backs the lines the test turns into checks, `expr; // value`:
// a comment that shows a result must be the result.
//
// With DOC_SERVE=1 (a block marked `serves`), the block's first listen goes
// to a free port of 127.0.0.1 whatever it asked for, the block gets one
// `GET /`, and the process ends with the answer: 0 unless it was a 5xx or the
// request failed. Later servers of the block listen on free ports too.
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');

globalThis.__docCheck = (actual, expected, where) => {
  try {
    assert.deepEqual(actual, expected);
  } catch {
    throw new Error(`${where}: the comment says ${JSON.stringify(expected)}, the code gives ${JSON.stringify(actual)}`);
  }
};

if (process.env.DOC_SERVE === '1') {
  const listen = net.Server.prototype.listen;
  let first = true;
  net.Server.prototype.listen = function (...args) {
    const callback = typeof args[args.length - 1] === 'function' ? args[args.length - 1] : undefined;
    if (first) {
      first = false;
      this.once('listening', () => {
        const { port } = this.address();
        http.get({ host: '127.0.0.1', port, path: '/', agent: false }, (res) => {
          res.resume();
          res.on('end', () => {
            process.stderr.write(`doc-serve: GET / answered ${res.statusCode}\n`);
            process.exit(res.statusCode >= 500 ? 1 : 0);
          });
        }).on('error', (err) => {
          process.stderr.write(`doc-serve: GET / failed: ${err.message}\n`);
          process.exit(1);
        });
      });
    }
    return callback ? listen.call(this, 0, '127.0.0.1', callback) : listen.call(this, 0, '127.0.0.1');
  };
}
