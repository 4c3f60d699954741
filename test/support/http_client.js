'use strict';
// One HTTP request to a test server on 127.0.0.1, answered with its status,
// headers and body; bounded, so that a server that never answers fails the
// test instead of hanging it.
const http = require('node:http');

function httpRequest(port, { method = 'GET', path = '/', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('no answer')));
    req.end();
  });
}

module.exports = { httpRequest };
