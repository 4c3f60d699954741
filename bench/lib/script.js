'use strict';
// The token script that the Redis storage sends with every EVAL, byte for
// byte, so that the floor measures the same work on the server.
const I = ' '.repeat(12);
const J = ' '.repeat(16);
const TOKEN_SCRIPT = [
  '',
  `${I}local key = KEYS[1]`,
  `${I}local max_tokens = tonumber(ARGV[1])`,
  I,
  `${I}-- Get current tokens, initialize if not exists`,
  `${I}local current = redis.call('GET', key)`,
  `${I}if not current then`,
  `${J}redis.call('SET', key, max_tokens)`,
  `${J}current = max_tokens`,
  `${I}end`,
  `${I}current = tonumber(current)`,
  I,
  `${I}-- Try to acquire a token`,
  `${I}if current > 0 then`,
  `${J}redis.call('DECRBY', key, 1)`,
  `${J}return 1`,
  `${I}end`,
  `${I}return 0`,
  ' '.repeat(8),
].join('\n');

if (Buffer.byteLength(TOKEN_SCRIPT) !== 580) throw new Error('token script is not 580 bytes');

module.exports = { TOKEN_SCRIPT };
