'use strict';
// A Redis that accepts connections and never answers: with `timeoutMs` every
// call gives up after about that long and the local bucket decides.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { execFile } = require('node:child_process');

const client = path.join(__dirname, '..', 'support', 'stalled-client.js');

function silentServer() {
  const sockets = new Set();
  let accepted = 0;
  const server = net.createServer((s) => {
    accepted++;
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    accepted: () => accepted,
    close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); }),
  })));
}

test('a server that never answers costs each call about timeoutMs, and the local bucket decides', async (t) => {
  const server = await silentServer();
  try {
    const timeoutMs = 250;
    const out = await new Promise((resolve, reject) => {
      // Without the time limit the child would hang for ever; this bound only
      // keeps a broken build from hanging the suite.
      execFile(process.execPath, [client, String(server.port), String(timeoutMs)], { timeout: 120000 },
        (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
    });
    assert.ok(server.accepted() >= 2, 'the instance never dialled the server (construction and one reconnect)');
    assert.deepEqual(out.steps.map((s) => s.allowed), [true, true, false, true, false, false, false]);
    assert.equal(out.stats.totalRequests, 7);
    assert.equal(out.stats.allowedRequests + out.stats.blockedRequests, 7);
    // A call makes at most two storage requests (take, and give back after a
    // local refusal), and a reconnect attempt meets the same silence: far
    // below these bounds when the limit is applied, never reached without it.
    const bound = 20 * timeoutMs;
    assert.ok(out.constructionMs < bound, `construction took ${out.constructionMs} ms`);
    for (const s of out.steps) assert.ok(s.ms < bound, `${s.key} took ${s.ms} ms`);
    assert.ok(out.infoMs < bound, `getRateLimitInfo took ${out.infoMs} ms`);
    t.diagnostic(`construction ${out.constructionMs.toFixed(0)} ms; calls ${out.steps.map((s) => s.ms.toFixed(0)).join(', ')} ms`);
  } finally {
    await server.close();
  }
});
