'use strict';
// The fleet bucket as it lives in the store: one hash per bucket, read and
// changed by one Lua script per operation so that Redis runs each as one
// atomic step on its own clock. Every script touches its one key only, which
// keeps it valid on a Cluster.
//
// Fields: t tokens left, s window start (whole windows) or the time earned up
// to (continuous, fractional ms), e the epoch (made when the bucket is), m p w
// the settings that wrote it last.
// ARGV of both scripts: amount, maxTokens, refillTimeMs, continuous (0/1).
// Then, for a take: a debit (tokens admitted without the store, as
// "age:count" pairs, ages in ms when sent, comma-separated), and the
// caller's last epoch, the most it saw left, its window, and the time (on
// the store's clock) until which the store promised to keep the bucket; for
// a give-back: the window the tokens belong to.
const crypto = require('node:crypto');

// Shared by both scripts: brings the bucket up to `now` under the caller's
// settings. A bucket written with the other refill style starts afresh: its
// fields mean something else there. So does one holding what no write of
// ours makes (not a finite number, negative tokens, a window further ahead
// than a day past its length, more than any clock steps back): stored values
// are not trusted to keep a limit.
const STATE = `
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local amount = tonumber(ARGV[1])
local max = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local continuous = ARGV[4] == '1'
local function finite(x) return x ~= nil and x == x and x > -math.huge and x < math.huge end
local ahead = period + 86400000
local st = redis.call('HMGET', KEYS[1], 't', 's', 'w', 'e')
local tokens = tonumber(st[1])
local stamp = tonumber(st[2])
local epoch = st[4]
if not finite(tokens) or not finite(stamp) or tokens < 0 or stamp > now + ahead or st[3] ~= ARGV[4] then
  tokens = max
  stamp = now
  epoch = false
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
tokens = math.floor(tokens)
-- A bucket made now, or one written without an epoch, gets a new one.
if type(epoch) ~= 'string' or epoch == '' then
  local clock = redis.call('TIME')
  epoch = clock[1] .. '.' .. clock[2]
end
`;

// Writes the bucket back, to expire when it would be full again: the store
// then forgets buckets nobody uses. Every write sets an expiry.
const STORE = `
local full
if continuous then
  full = math.ceil(stamp + (max - tokens) * period / max - now)
else
  full = math.ceil(stamp + period - now)
end
if not finite(full) or full > period + ahead then full = period + ahead end
if full < 1 then full = 1 end
redis.call('HSET', KEYS[1], 't', tokens, 's', string.format('%.17g', stamp), 'e', epoch, 'm', max, 'p', period, 'w', ARGV[4])
redis.call('PEXPIRE', KEYS[1], full)
`;

// Takes up to `amount` tokens. Near exhaustion no caller gets more than a
// quarter of what is left, so that the last tokens spread over the fleet
// instead of sitting in one lease. Answers: taken, left, ms until the next
// token (continuous) or the next window (whole), ms the lease may live, the
// window it came from, the epoch, 1 when the caller's epoch showed the
// bucket lost and made again, and the time it expires. A bucket of another
// epoch counts as lost only before the time the caller was promised: one
// that expired on time is a new window, whatever a late take believes. A continuous lease lives as long as the fleet
// takes to earn a thirty-second of the ceiling: long enough to be spent,
// short enough that held tokens add at most that much to any interval.
const TAKE = `${STATE}
local reset = 0
local known = ARGV[6]
local ceiling = tonumber(ARGV[7])
local promised = tonumber(ARGV[9])
if known ~= nil and known ~= '' and finite(ceiling) and ceiling >= 0 and finite(promised) and now < promised
    and epoch ~= known then
  reset = 1
  if tokens > ceiling then tokens = math.floor(ceiling) end
  local start = tonumber(ARGV[8])
  if not continuous and finite(start) and start <= now and start + period > now then stamp = start end
end
-- A whole window is charged only what was admitted since it started; what
-- came before belongs to a window that is over. A continuous bucket is
-- charged all of it (the caller sends the last refillTimeMs only).
local debit = 0
for age, n in string.gmatch(ARGV[5] or '', '(%d+):(%d+)') do
  if continuous or now - tonumber(age) >= stamp then debit = debit + tonumber(n) end
end
if finite(debit) and debit > 0 then tokens = math.max(0, tokens - math.floor(debit)) end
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
return {taken, tokens, nextMs, leaseMs, string.format('%.17g', stamp), epoch, reset, now + full}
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
