'use strict';
// The replicated set-ups the cluster tests share: Redis with one replica and
// three Sentinels, a Redis Cluster of three masters, and three NATS servers
// with JetStream in one cluster. All on 127.0.0.1 at free ports; each
// `stop()` stops exactly the processes it started, by their pids.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { freePort, startRedis, startNats, redisCli, which, waitFor, startProcess, dataDir } = require('./servers');

async function stopAll(list) {
  await Promise.all(list.map((s) => s.cleanup()));
}

// One master, one replica, three Sentinels watching them as "fleet".
async function startSentinels({ downAfterMs = 1000 } = {}) {
  const started = [];
  try {
    const master = await startRedis();
    started.push(master);
    const replica = await startRedis(undefined, { args: ['--replicaof', '127.0.0.1', String(master.port)] });
    started.push(replica);
    await waitFor(async () => /master_link_status:up/.test(redisCli(replica.port, 'INFO', 'replication')), 'the replica to sync');
    const sentinels = [];
    for (let i = 0; i < 3; i++) {
      const port = await freePort();
      const dir = dataDir('sentinel');
      const conf = path.join(dir, 'sentinel.conf');
      fs.writeFileSync(conf, [
        `port ${port}`, 'bind 127.0.0.1', `dir ${dir}`,
        `sentinel monitor fleet 127.0.0.1 ${master.port} 2`,
        `sentinel down-after-milliseconds fleet ${downAfterMs}`,
        'sentinel failover-timeout fleet 10000',
        'sentinel parallel-syncs fleet 1', '',
      ].join('\n'));
      const s = await startProcess('redis-sentinel', which('redis-sentinel'), [conf], port, undefined, dir);
      started.push(s);
      sentinels.push(s);
    }
    // Every Sentinel knows the replica and the others before a failover is asked for.
    await waitFor(async () => sentinels.every((s) => {
      const info = redisCli(s.port, 'SENTINEL', 'MASTER', 'fleet');
      return /num-slaves\n1/.test(info) && /num-other-sentinels\n2/.test(info);
    }), 'the Sentinels to see each other', 20000);
    return {
      master, replica, sentinels, name: 'fleet',
      masterPort: () => Number(redisCli(sentinels[0].port, 'SENTINEL', 'GET-MASTER-ADDR-BY-NAME', 'fleet').split('\n')[1]),
      stop: () => stopAll(started),
    };
  } catch (err) {
    await stopAll(started);
    throw err;
  }
}

// Three masters made into one cluster by `redis-cli --cluster create`.
async function startRedisCluster() {
  const nodes = [];
  try {
    for (let i = 0; i < 3; i++) {
      const dir = dataDir('cluster');
      const node = await startRedis(undefined, {
        args: ['--cluster-enabled', 'yes', '--cluster-config-file', path.join(dir, 'nodes.conf'), '--cluster-node-timeout', '3000', '--dir', dir],
      });
      node.dir = dir;
      nodes.push(node);
    }
    execFileSync(which('redis-cli'), ['--cluster', 'create', ...nodes.map((n) => `127.0.0.1:${n.port}`), '--cluster-replicas', '0', '--cluster-yes'],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    await waitFor(async () => nodes.every((n) => /cluster_state:ok/.test(redisCli(n.port, 'CLUSTER', 'INFO'))), 'the cluster to be ok', 20000);
    const idOf = (n) => redisCli(n.port, 'CLUSTER', 'MYID');
    return {
      nodes,
      idOf,
      // The node that serves `key` now.
      ownerOf(key) {
        const slot = Number(redisCli(nodes[0].port, 'CLUSTER', 'KEYSLOT', key));
        const shards = redisCli(nodes[0].port, 'CLUSTER', 'NODES').split('\n');
        for (const line of shards) {
          const [id, addr, , , , , , , ...ranges] = line.split(' ');
          for (const r of ranges) {
            const [lo, hi = lo] = r.split('-').map(Number);
            if (slot >= lo && slot <= hi) return { slot, node: nodes.find((n) => addr.startsWith(`127.0.0.1:${n.port}`)), id };
          }
        }
        throw new Error(`no node serves slot ${slot}`);
      },
      // Moves one slot, with its keys, the way redis-cli --cluster reshard does.
      migrateSlot(slot, from, to) {
        const fromId = idOf(from);
        const toId = idOf(to);
        redisCli(to.port, 'CLUSTER', 'SETSLOT', String(slot), 'IMPORTING', fromId);
        redisCli(from.port, 'CLUSTER', 'SETSLOT', String(slot), 'MIGRATING', toId);
        for (;;) {
          const keys = redisCli(from.port, 'CLUSTER', 'GETKEYSINSLOT', String(slot), '100').split('\n').filter(Boolean);
          if (!keys.length) break;
          redisCli(from.port, 'MIGRATE', '127.0.0.1', String(to.port), '', '0', '5000', 'KEYS', ...keys);
        }
        for (const n of nodes) redisCli(n.port, 'CLUSTER', 'SETSLOT', String(slot), 'NODE', toId);
      },
      stop: () => stopAll(nodes),
    };
  } catch (err) {
    await stopAll(nodes);
    throw err;
  }
}

// Three nats-server processes with JetStream, routed into one cluster.
async function startNatsCluster() {
  const ports = await Promise.all([0, 1, 2].map(() => freePort()));
  const routes = await Promise.all([0, 1, 2].map(() => freePort()));
  const servers = [];
  try {
    // Started together: JetStream waits for its peers before it is ready.
    const all = await Promise.all(ports.map((port, i) => startNats(port, {
      args: ['-n', `fleet-${i}`, '--cluster_name', 'fleet', '-cluster', `nats://127.0.0.1:${routes[i]}`,
        '-routes', routes.filter((_, j) => j !== i).map((r) => `nats://127.0.0.1:${r}`).join(',')],
    })));
    servers.push(...all);
    return { servers, urls: ports.map((p) => `127.0.0.1:${p}`), stop: () => stopAll(servers) };
  } catch (err) {
    await stopAll(servers);
    throw err;
  }
}

module.exports = { startSentinels, startRedisCluster, startNatsCluster };
