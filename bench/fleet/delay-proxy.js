'use strict';
// A TCP proxy on 127.0.0.1 that holds every chunk for `oneWayMs` in each
// direction, so that a store on this machine answers as one a network away
// would. Order is kept per direction; nothing is dropped.
const net = require('node:net');

function delayed(from, to, oneWayMs) {
  const queue = [];
  let timer = null;
  const flush = () => {
    timer = null;
    const now = performance.now();
    while (queue.length && queue[0].due <= now) to.write(queue.shift().data);
    if (queue.length) schedule(queue[0].due - now);
  };
  // Timers have a granularity of a millisecond: the last part is waited out
  // on the event loop, which this process has to itself.
  const schedule = (ms) => {
    timer = ms >= 1.5 ? setTimeout(flush, ms - 1) : setImmediate(flush);
  };
  from.on('data', (data) => {
    if (oneWayMs <= 0) {
      to.write(data);
      return;
    }
    queue.push({ data, due: performance.now() + oneWayMs });
    if (!timer) schedule(oneWayMs);
  });
}

// Resolves to { port, close() } once listening.
function startDelayProxy(targetPort, oneWayMs) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect({ host: '127.0.0.1', port: targetPort });
    client.setNoDelay(true);
    upstream.setNoDelay(true);
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('error', () => { client.destroy(); upstream.destroy(); });
      s.on('close', () => { sockets.delete(s); client.destroy(); upstream.destroy(); });
    }
    delayed(client, upstream, oneWayMs);
    delayed(upstream, client, oneWayMs);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close() {
        for (const s of sockets) s.destroy();
        return new Promise((r) => server.close(r));
      },
    }));
  });
}

module.exports = { startDelayProxy };

// As a process of its own: node delay-proxy.js TARGET_PORT ONE_WAY_MS; prints its port.
if (require.main === module) {
  startDelayProxy(Number(process.argv[2]), Number(process.argv[3])).then((p) => {
    process.stdout.write(`${p.port}\n`);
  });
}
