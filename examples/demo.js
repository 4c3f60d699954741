'use strict';
// npm run demo: two limiters of 5 tokens a second under the same steady
// stream of 10 requests a second, one refilled in whole windows and one
// continuously, charted second by second. Along the way one of them gets
// penalty points and the other a block. In-process, no server, 8 seconds.
const { RateWarden } = require('ratewarden');

const SECONDS = 8;
const PER_SECOND = 10;
const color = process.stdout.isTTY && !('NO_COLOR' in process.env);
const paint = (code) => (s) => (color ? `\x1b[${code}m${s}\x1b[0m` : s);
const green = paint('32');
const red = paint('31');
const grey = paint('90');
const bold = paint('1');
const yellow = paint('33');

// The add-on's times are milliseconds of the monotonic clock, which is the
// one process.hrtime reads.
const now = () => Number(process.hrtime.bigint() / 1000000n);
// Timers fire late by a millisecond or two; the last stretch is waited out
// on the clock itself, so that each request falls on its millisecond and the
// windows line up with the seconds of the chart.
async function sleepUntil(t) {
  await new Promise((r) => setTimeout(r, Math.max(0, t - now() - 3)));
  while (now() < t) { /* a few hundred microseconds */ }
}

// Piped into head and the like: stop quietly when the reader goes.
process.stdout.on('error', (err) => { if (err.code === 'EPIPE') process.exit(0); throw err; });

const warden = new RateWarden();
const limiters = [
  { key: 'window', label: 'whole window' },
  { key: 'continuous', label: 'continuous' },
];
warden.createLimiter('window', 5, 1000, false, 0, 4);
warden.createLimiter('continuous', 5, 1000, true);

// What happens at the start of a second, besides the stream.
const events = {
  3: () => {
    warden.addPenalty('window', 2);
    return '+2 penalty points on "window" (of 4 at most): its ceiling drops from 5 to 3 at the next window';
  },
  5: () => {
    warden.removePenalty('window', 2);
    warden.createLimiter('continuous', 5, 1000, true, 1500);
    return 'penalty taken back; "continuous" made anew with a 1.5 s block after a refusal';
  },
};

// Tokens left out of the ceiling, in a column as wide as the largest bucket.
function bar(left, limit, width = 5) {
  return green('▮'.repeat(left)) + grey('▯'.repeat(Math.max(0, limit - left))) + ' '.repeat(Math.max(0, width - limit));
}

function row(second, l, marks) {
  const info = warden.getRateLimitInfo(l.key);
  const ok = marks.filter((m) => m === 'ok').length;
  const glyphs = marks.map((m) => (m === 'ok' ? green('●') : m === 'blocked' ? grey('✕') : red('○'))).join('');
  const reset = `${((info.reset - now()) / 1000).toFixed(1)} s`;
  const state = info.blocked ? yellow(`blocked${info.retryAfter ? `, retryAfter ${info.retryAfter} s` : ''}`) : '';
  const head = second === null ? '    ' : `${String(second).padStart(3)}s`;
  return `${head}  ${l.label.padEnd(12)} ${glyphs}  ${String(ok).padStart(2)}/${String(marks.length - ok).padEnd(2)}`
    + `  limit ${info.limit}  ${bar(info.remaining, info.limit)} ${info.remaining} left`
    + `  reset in ${reset.padStart(5)}  ${state}`.trimEnd();
}

async function main() {
  console.log(bold('ratewarden demo') + ': 10 requests a second against two limiters of 5 tokens a second');
  console.log(grey(`  ${green('●')} admitted   ${red('○')} refused, no token   ${grey('✕')} refused, blocked`
    + '   (limit, left, reset: getRateLimitInfo at the end of the second)'));
  console.log();
  const start = now();
  for (let s = 0; s < SECONDS; s++) {
    if (events[s]) console.log(yellow(`  ── ${events[s]()}`));
    const marks = limiters.map(() => []);
    for (let i = 0; i < PER_SECOND; i++) {
      await sleepUntil(start + s * 1000 + i * (1000 / PER_SECOND));
      limiters.forEach((l, n) => {
        const blocked = warden.getRateLimitInfo(l.key).blocked;
        const ok = warden.tryRequest(l.key);
        marks[n].push(ok ? 'ok' : blocked ? 'blocked' : 'refused');
      });
    }
    limiters.forEach((l, n) => console.log(row(n === 0 ? s + 1 : null, l, marks[n])));
  }
  const st = warden.getStats();
  console.log();
  console.log(`getStats(): ${st.totalRequests} requests, ${st.allowedRequests} admitted, ${st.blockedRequests} refused,`
    + ` ${st.penalizedRequests} admitted under penalty; allowRate ${st.allowRate.toFixed(2)}`);
  console.log(grey('A whole window fills up at once and is spent in a burst; a continuous bucket hands out'
    + ' a token every 200 ms.'));
}

main();
