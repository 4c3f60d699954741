'use strict';
// The fleet bucket as it lives in the store: one hash per bucket, read and
// changed by one Lua script per operation so that Redis runs each as one
// atomic step on its own clock. Every script touches its one key only, which
// keeps it valid on a Cluster.
//
// Fields: t tokens left, s window start (whole windows) or the time earned up
// to (continuous, fractional ms), m p w the settings that wrote it last.
// ARGV of both scripts: amount, maxTokens, refillTimeMs, continuous (0/1),
// then the window a give-back belongs to.
const crypto = require('node:crypto');

// Shared by both scripts: brings the bucket up to `now` under the caller's
// settings. A bucket written with the other refill style starts afresh: its
// fields mean something else there.
const STATE = `
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local amount = tonumber(ARGV[1])
local max = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local continuous = ARGV[4] == '1'
local st = redis.call('HMGET', KEYS[1], 't', 's', 'w')
local tokens = tonumber(st[1])
local stamp = tonumber(st[2])
if tokens == nil or stamp == nil or st[3] ~= ARGV[4] then
  tokens = max
  stamp = now
elseif continuous then
  if now > stamp then
    local earned = math.floor((now - stamp) * max / period)
    if tokens + earned >= max then
      tokens = max
      stamp = now
    elseif earned > 0 then
      tokens = tokens + earned
      stamp = stamp + earned * period / max
    end
  end
elseif now >= stamp + period then
  tokens = max
  stamp = now
end
if tokens > max then tokens = max end
`;

// Writes the bucket back, to expire when it would be full again: the store
// then forgets buckets nobody uses.
const STORE = `
local full
if continuous then
  full = math.ceil(stamp + (max - tokens) * period / max - now)
else
  full = math.ceil(stamp + period - now)
end
if full < 1 then full = 1 end
redis.call('HSET', KEYS[1], 't', tokens, 's', string.format('%.17g', stamp), 'm', max, 'p', period, 'w', ARGV[4])
redis.call('PEXPIRE', KEYS[1], full)
`;

// Takes up to `amount` tokens. Near exhaustion no caller gets more than a
// quarter of what is left, so that the last tokens spread over the fleet
// instead of sitting in one lease. Answers: taken, left, ms until the next
// token (continuous) or the next window (whole), ms the lease may live, and
// the window it came from. A continuous lease lives as long as the fleet
// takes to earn a thirty-second of the ceiling: long enough to be spent,
// short enough that held tokens add at most that much to any interval.
const TAKE = `${STATE}
local share = math.max(1, math.ceil(tokens / 4))
local taken = math.min(amount, tokens, share)
if taken < 0 then taken = 0 end
tokens = tokens - taken
local nextMs, leaseMs
if continuous then
  if tokens > 0 then nextMs = 0 else nextMs = math.max(1, math.ceil(stamp + period / max - now)) end
  leaseMs = math.max(1, math.ceil(math.max(taken, math.ceil(max / 32)) * period / max))
else
  leaseMs = math.max(1, math.ceil(stamp + period - now))
  if tokens > 0 then nextMs = 0 else nextMs = leaseMs end
end
${STORE}
return {taken, tokens, nextMs, leaseMs, string.format('%.17g', stamp)}
`;

// Gives unspent tokens back. A whole-window lease goes back only into the
// window it came from: returned to a later one it would be spent twice.
const GIVE_BACK = `
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
${STATE}
if not continuous and string.format('%.17g', stamp) ~= ARGV[5] then return 0 end
local back = math.min(amount, max - tokens)
if back < 1 then return 0 end
tokens = tokens + back
${STORE}
return back
`;

function sha1(text) {
  return crypto.createHash('sha1').update(text).digest('hex');
}

module.exports = {
  TAKE,
  GIVE_BACK,
  TAKE_SHA: sha1(TAKE),
  GIVE_BACK_SHA: sha1(GIVE_BACK),
};
