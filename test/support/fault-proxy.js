'use strict';
// A TCP proxy on 127.0.0.1 in front of a store, for tests and benches of
// faults: it forwards, delays each chunk by `delayMs` in each direction,
// holds every byte while `hold()` is on (a partition: nothing is lost, as
// TCP retransmits once the network heals) and forwards them on `heal()`,
// cuts every connection on `cut()`, and with `loss` > 0 holds a chunk for
// `lossMs` (TCP's retransmission time) with that probability, everything
// behind it waiting too, which is what a lost packet costs a TCP stream.
const net = require('node:net');

class FaultProxy {
  static async start(targetPort, options = {}) {
    const proxy = new FaultProxy(targetPort, options);
    await new Promise((resolve, reject) => {
      proxy.server.once('error', reject);
      proxy.server.listen(0, '127.0.0.1', resolve);
    });
    proxy.port = proxy.server.address().port;
    return proxy;
  }

  constructor(targetPort, { delayMs = 0, loss = 0, lossMs = 200, random = Math.random } = {}) {
    this.targetPort = targetPort;
    this.delayMs = delayMs;
    this.loss = loss;
    this.lossMs = lossMs;
    this.random = random;
    this.holding = false;
    this.pipes = new Set();
    this.sockets = new Set();
    this.server = net.createServer((client) => this.connect(client));
  }

  connect(client) {
    const upstream = net.connect({ host: '127.0.0.1', port: this.targetPort });
    for (const s of [client, upstream]) {
      s.setNoDelay(true);
      this.sockets.add(s);
      s.on('error', () => { client.destroy(); upstream.destroy(); });
      s.on('close', () => { this.sockets.delete(s); client.destroy(); upstream.destroy(); });
    }
    this.pipe(client, upstream);
    this.pipe(upstream, client);
  }

  // One direction: chunks leave in order, each no sooner than its due time,
  // and none while the proxy holds.
  pipe(from, to) {
    const queue = [];
    let timer = null;
    const flush = () => {
      timer = null;
      if (this.holding) return;
      const now = performance.now();
      while (queue.length && queue[0].due <= now) to.write(queue.shift().data);
      if (queue.length) timer = setTimeout(flush, Math.max(0, queue[0].due - now));
    };
    const pipe = { kick: () => { if (!timer) flush(); }, clear: () => { clearTimeout(timer); timer = null; } };
    this.pipes.add(pipe);
    from.on('close', () => { pipe.clear(); this.pipes.delete(pipe); });
    from.on('data', (data) => {
      let wait = this.delayMs;
      if (this.loss > 0 && this.random() < this.loss) wait += this.lossMs;
      const last = queue.length ? queue[queue.length - 1].due : 0;
      queue.push({ data, due: Math.max(last, performance.now() + wait) });
      if (!timer) {
        const ms = queue[0].due - performance.now();
        if (ms <= 0) flush();
        else timer = setTimeout(flush, ms);
      }
    });
  }

  hold() { this.holding = true; }

  heal() {
    this.holding = false;
    for (const p of this.pipes) p.kick();
  }

  // Closes every connection through the proxy; new ones are still accepted.
  cut() {
    for (const s of this.sockets) s.destroy();
  }

  async close() {
    this.cut();
    await new Promise((r) => this.server.close(r));
  }
}

module.exports = { FaultProxy };
