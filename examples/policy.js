'use strict';
// Policies: one limit declared once, applied to any key on first use, with
// no createLimiter per key. A sign-in policy that counts only failures (a
// success is refunded) and penalises a guesser, and a spray of one-time
// keys that the add-on forgets again once they are at rest.
//
//   node examples/policy.js
const { RateWarden } = require('ratewarden');

const warden = new RateWarden();
const signIn = warden.policy('sign-in', {
  maxTokens: 5, refillTimeMs: 60_000, blockDurationMs: 300_000, maxPenalty: 10, penaltyDecayMs: 3_600_000,
});

// Each attempt takes a token; a correct password gives it back.
function attempt(user, passwordIsRight) {
  const d = signIn.tryRequestWithInfo(user, '');
  if (!d.allowed) return `refused, retry in ${d.retryAfter} s`;
  if (passwordIsRight) {
    signIn.refund(user);
    return 'signed in';
  }
  return `wrong password, ${d.remaining} attempts left`;
}

console.log('alice:', attempt('alice', true));
console.log('alice:', attempt('alice', true));
for (let i = 0; i < 7; i++) console.log('mallory:', attempt('mallory', false));
signIn.addPenalty('eve', 5); // suspicious before her first attempt: made, with a lower ceiling
console.log(`eve's ceiling: ${signIn.getRateLimitInfo('eve').limit} of 5`);
console.log(`a user never seen reads full: ${signIn.getTokens('bob')} tokens`);

// A spray of one-time keys on a short window: once at rest they go, and
// later requests find the table back at its size.
const perRequest = warden.policy('spray', { maxTokens: 10, refillTimeMs: 50 });
for (let i = 0; i < 100_000; i++) perRequest.tryRequest(`client-${i}`);
console.log(`after a spray of 100,000 keys: ${perRequest.size} held`);
setTimeout(() => {
  let requests = 0;
  while (perRequest.size > 1 && requests < 100_000) {
    perRequest.tryRequest('steady');
    requests++;
  }
  console.log(`${requests} requests later: ${perRequest.size} held`);
  const s = warden.getStats();
  console.log(`getStats(): ${s.totalRequests} requests, ${s.allowedRequests} admitted, ${s.blockedRequests} refused`);
}, 200);
