'use strict';
// A few lines of the NATS client protocol, enough for tests to read and write
// JetStream key-value entries and bucket settings from a second client, the
// way redis-cli does for Redis. Talks to 127.0.0.1 only.
const net = require('node:net');

class NatsKv {
  static async connect(port, timeoutMs = 5000) {
    const kv = new NatsKv(port, timeoutMs);
    await kv._open();
    return kv;
  }

  constructor(port, timeoutMs) {
    this.port = port; this.timeoutMs = timeoutMs;
    this.buf = Buffer.alloc(0); this.pending = new Map(); this.next = 1; this.pong = null;
  }

  _open() {
    return new Promise((resolve, reject) => {
      this.sock = net.connect({ host: '127.0.0.1', port: this.port });
      this.sock.once('error', reject);
      this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this._parse(); });
      this.pong = () => resolve();
      this.sock.write('CONNECT {"verbose":false,"pedantic":false,"headers":true,"no_responders":true}\r\n'
        + 'SUB _RW_INBOX.* 1\r\nPING\r\n');
    });
  }

  _parse() {
    for (;;) {
      const eol = this.buf.indexOf('\r\n');
      if (eol < 0) return;
      const line = this.buf.subarray(0, eol).toString();
      const [op, ...args] = line.split(' ');
      if (op === 'MSG' || op === 'HMSG') {
        const total = Number(args[args.length - 1]);
        const hdr = op === 'HMSG' ? Number(args[args.length - 2]) : 0;
        if (this.buf.length < eol + 2 + total + 2) return;
        const body = this.buf.subarray(eol + 2 + hdr, eol + 2 + total);
        this.buf = this.buf.subarray(eol + 2 + total + 2);
        const waiter = this.pending.get(args[0]);
        if (waiter) { this.pending.delete(args[0]); waiter(body.toString()); }
        continue;
      }
      this.buf = this.buf.subarray(eol + 2);
      if (op === 'PING') this.sock.write('PONG\r\n');
      else if (op === 'PONG' && this.pong) { const p = this.pong; this.pong = null; p(); }
    }
  }

  request(subject, payload = '') {
    const inbox = `_RW_INBOX.${this.next++}`;
    const data = Buffer.from(payload);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.pending.delete(inbox); reject(new Error(`no reply on ${subject}`)); }, this.timeoutMs);
      this.pending.set(inbox, (body) => { clearTimeout(timer); resolve(body); });
      this.sock.write(`PUB ${subject} ${inbox} ${data.length}\r\n`);
      this.sock.write(Buffer.concat([data, Buffer.from('\r\n')]));
    });
  }

  // The latest value of `key` as text, or null when the bucket has none.
  async get(bucket, key) {
    const reply = JSON.parse(await this.request(`$JS.API.STREAM.MSG.GET.KV_${bucket}`,
      JSON.stringify({ last_by_subj: `$KV.${bucket}.${key}` })));
    if (reply.error) {
      if (reply.error.code === 404) return null;
      throw new Error(reply.error.description);
    }
    return Buffer.from(reply.message.data || '', 'base64').toString();
  }

  async put(bucket, key, value) {
    const ack = JSON.parse(await this.request(`$KV.${bucket}.${key}`, String(value)));
    if (ack.error) throw new Error(ack.error.description);
    return ack.seq;
  }

  async bucketConfig(bucket) {
    const info = JSON.parse(await this.request(`$JS.API.STREAM.INFO.KV_${bucket}`));
    if (info.error) throw new Error(info.error.description);
    return info.config;
  }

  close() { this.sock.destroy(); }
}

module.exports = { NatsKv };
