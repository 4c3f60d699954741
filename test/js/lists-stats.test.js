'use strict';
// The identifier lists and the admission counters through the public class.
const test = require('node:test');
const assert = require('node:assert/strict');
const { RateWarden } = require('../..');

const LONG = 3_600_000;

test('lists start empty, and changes always return true', () => {
  const rw = new RateWarden();
  for (const id of ['', 'ip', '10.0.0.1']) {
    assert.equal(rw.isWhitelisted(id), false);
    assert.equal(rw.isBlacklisted(id), false);
    assert.equal(rw.removeFromWhitelist(id), true);
    assert.equal(rw.removeFromBlacklist(id), true);
  }
  assert.equal(rw.addToWhitelist('a'), true);
  assert.equal(rw.addToWhitelist('a'), true);
  assert.equal(rw.isWhitelisted('a'), true);
  assert.equal(rw.removeFromWhitelist('a'), true);
  assert.equal(rw.isWhitelisted('a'), false);
  assert.equal(rw.addToBlacklist('b'), true);
  assert.equal(rw.removeFromBlacklist('not there'), true);
  assert.equal(rw.isBlacklisted('b'), true);
  assert.equal(rw.isBlacklisted('not there'), false);
});

test('identifiers are exact byte strings', () => {
  const rw = new RateWarden();
  const members = ['Client', 'client ', 'a\0b', '🙂', 'é', 'x'.repeat(300)];
  for (const id of members) rw.addToWhitelist(id);
  for (const id of members) assert.equal(rw.isWhitelisted(id), true, id.slice(0, 10));
  for (const id of ['client', 'Client ', 'a', 'a\0', 'e\u0301', 'x'.repeat(299), '\uD83D']) {
    assert.equal(rw.isWhitelisted(id), false, JSON.stringify(id.slice(0, 10)));
  }
  // Lone surrogates read as U+FFFD.
  rw.addToBlacklist('\uDC00');
  assert.equal(rw.isBlacklisted('\uFFFD'), true);
});

test('admission: blacklist first, then whitelist, then the limiter', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 1, LONG);
  rw.addToWhitelist('both');
  rw.addToBlacklist('both');
  rw.addToWhitelist('friend');
  rw.addToBlacklist('foe');
  assert.equal(rw.isWhitelisted('both'), true);
  assert.equal(rw.isBlacklisted('both'), true);

  assert.equal(rw.tryRequest('k', 'both'), false);
  assert.equal(rw.tryRequest('k', 'foe'), false);
  for (let i = 0; i < 5; i++) assert.equal(rw.tryRequest('k', 'friend'), true);
  assert.equal(rw.tryRequest('no limiter', 'friend'), true);
  assert.equal(rw.getTokens('k'), 1, 'whitelisted requests take no token');
  assert.equal(rw.tryRequest('k', 'stranger'), true);
  assert.equal(rw.tryRequest('k', 'stranger'), false);

  // The empty identifier never consults the lists.
  rw.addToWhitelist('');
  assert.equal(rw.isWhitelisted(''), true);
  assert.equal(rw.tryRequest('k', ''), false);
  assert.equal(rw.tryRequest('k'), false);
});

test('getStats counts decisions and gives exact rates, in a fixed property order', () => {
  const rw = new RateWarden();
  const zero = rw.getStats();
  assert.deepEqual(Object.keys(zero), ['totalRequests', 'allowedRequests', 'blockedRequests',
    'penalizedRequests', 'allowRate', 'blockRate', 'penaltyRate']);
  assert.deepEqual(zero, {
    totalRequests: 0, allowedRequests: 0, blockedRequests: 0, penalizedRequests: 0,
    allowRate: 0, blockRate: 0, penaltyRate: 0,
  });

  rw.createLimiter('k', 2, LONG);
  rw.tryRequest('k');
  rw.tryRequest('k');
  rw.tryRequest('k');
  assert.deepEqual(rw.getStats(), {
    totalRequests: 3, allowedRequests: 2, blockedRequests: 1, penalizedRequests: 0,
    allowRate: 0.6666666666666666, blockRate: 0.3333333333333333, penaltyRate: 0,
  });

  // Refused by the binding: not counted. Unknown key: total and blocked.
  assert.throws(() => rw.tryRequest(1));
  rw.tryRequest('unknown');
  assert.equal(rw.getStats().totalRequests, 4);
  assert.equal(rw.getStats().blockedRequests, 2);
});

test('penalised admissions are counted, whitelisted ones are not', () => {
  const rw = new RateWarden();
  rw.createLimiter('p', 10, LONG, false, 0, 10);
  rw.addPenalty('p', 1);
  rw.addToWhitelist('vip');
  assert.equal(rw.tryRequest('p'), true);
  assert.equal(rw.tryRequest('p', 'vip'), true);
  rw.createLimiter('none', 0, LONG, false, 0, 10);
  rw.addPenalty('none', 1);
  rw.tryRequest('none'); // refused: no tokens yet at the lowered ceiling
  const s = rw.getStats();
  assert.deepEqual([s.totalRequests, s.allowedRequests, s.blockedRequests, s.penalizedRequests], [3, 2, 1, 1]);
  assert.equal(s.penaltyRate, 1 / 3);
  assert.equal(s.allowRate, 2 / 3);
});

test('resetStats zeroes the counters and nothing else', () => {
  const rw = new RateWarden();
  rw.createLimiter('k', 1, LONG);
  rw.addToBlacklist('foe');
  rw.tryRequest('k');
  rw.tryRequest('k');
  assert.equal(rw.resetStats(), true);
  assert.deepEqual(Object.values(rw.getStats()), [0, 0, 0, 0, 0, 0, 0]);
  assert.equal(rw.tryRequest('k'), false, 'the spent token stays spent');
  assert.equal(rw.isBlacklisted('foe'), true);
  assert.equal(rw.getStats().blockedRequests, 1);
});
