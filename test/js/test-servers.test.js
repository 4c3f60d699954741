'use strict';
// The test servers themselves: each works in a directory of its own, so that
// a run leaves nothing in the working tree.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startRedis, redisCli, waitFor } = require('../support/servers.js');

test('a Redis replica writes the dump it syncs into its own directory, not the working directory', async (t) => {
  const cwdDump = path.join(process.cwd(), 'dump.rdb');
  const before = fs.existsSync(cwdDump);
  // Sent at once, not after the default 5 s of waiting for more replicas.
  const master = await startRedis(undefined, { args: ['--repl-diskless-sync-delay', '0'] });
  t.after(() => master.cleanup());
  redisCli(master.port, 'SET', 'k', 'v');
  const replica = await startRedis(undefined, { args: ['--replicaof', '127.0.0.1', String(master.port)] });
  t.after(() => replica.cleanup());
  await waitFor(async () => /master_link_status:up/.test(redisCli(replica.port, 'INFO', 'replication')), 'the replica to sync');
  assert.ok(fs.existsSync(path.join(replica.dir, 'dump.rdb')), 'the replica keeps its dump in its --dir');
  assert.equal(fs.existsSync(cwdDump), before, 'no dump.rdb in the working directory');
  await replica.cleanup();
  assert.equal(fs.existsSync(replica.dir), false, 'the directory goes with the server');
});
