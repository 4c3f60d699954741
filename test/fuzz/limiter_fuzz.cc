// Differential fuzzer for the limiter core.
//
// The input is a script: a few bytes of set-up, then a sequence of operations
// with their arguments. Each operation runs on a RateLimiter (hand-set clock,
// scripted storage) and on the plain model below, written straight from the
// limiter's rules with std::map and 128-bit arithmetic. Every result, every
// counter, every storage call and the entry's fields must agree; the first
// disagreement replays the input with tracing on, prints the operations that
// led to it and aborts.
//
// Built with -fsanitize=fuzzer it is a libFuzzer target. Built with
// RATEWARDEN_FUZZ_STANDALONE it is a plain program that replays files and
// directories of inputs and can run random inputs of its own, so that the same
// checks run under gcc where libFuzzer is missing.

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rate_limiter.h"

namespace {

using ratewarden::DistributedStorage;
using ratewarden::RateLimiter;
using i128 = __int128;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The steady clock counts from boot; 2^62 ms leaves every sum of a time and a
// duration below 2^63 apart from durations near the top of the range.
constexpr int64_t kClockLimit = int64_t(1) << 62;

// ---------------------------------------------------------------- tracing

bool gTrace = false;
// Holds the traced operations until somebody prints them: runOne after a mismatch, or replayFile
// under --trace. Both clear it before the run they want to show.
std::string gLog;

// Does nothing while gTrace is off, though callers still build their arguments. The format
// attribute lets the compiler check the arguments against the format. A line longer than 1023
// characters is cut.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  if (!gTrace) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  gLog += buf;
  gLog += '\n';
}

// Deliberately unrelated to std::exception, so the handlers for std::invalid_argument around
// limiter calls cannot swallow it. It travels up to runOne.
struct Mismatch {
  std::string what;
};

// Throws instead of aborting on the spot, so that runOne can run the same input again with tracing
// on before the process ends.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw Mismatch{buf};
}

// Escapes quotes, backslashes and bytes outside printable ASCII, so that keys with NULs or broken
// UTF-8 stay readable in the log. Long text is cut after 40 characters, the opening quote
// included: a key of 300 x's prints as 39 of them, then "...(300 bytes)".
std::string show(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  if (out.size() > 60) out = out.substr(0, 40) + "...(" + std::to_string(s.size()) + " bytes)";
  return out + "\"";
}

// Each side is copied into a local first, so an argument that calls something runs once. Booleans
// compare as 0 and 1.
#define EXPECT_EQ_I(what, expected, actual)                                              \
  do {                                                                                   \
    int64_t e_ = static_cast<int64_t>(expected), a_ = static_cast<int64_t>(actual);      \
    if (e_ != a_) fail("%s: expected %" PRId64 ", got %" PRId64, (what), e_, a_);        \
  } while (0)

// The unsigned twin, for counters: a value above kMax would print as negative through the signed
// one.
#define EXPECT_EQ_U(what, expected, actual)                                              \
  do {                                                                                   \
    uint64_t e_ = static_cast<uint64_t>(expected), a_ = static_cast<uint64_t>(actual);   \
    if (e_ != a_) fail("%s: expected %" PRIu64 ", got %" PRIu64, (what), e_, a_);        \
  } while (0)

// ---------------------------------------------------------------- input

class Input {
 public:
  // Borrows the bytes without copying them, so the buffer must outlive the reader.
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool done() const { return n_ == 0; }
  // Past the end it yields 0 instead of failing. A script cut off in the middle of an operation
  // therefore still decodes, and the same bytes give the same run each time.
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // The first byte read is the most significant: 0x01 0x02 gives 258. A count above 8 would push
  // the first bytes out of the result.
  uint64_t bytes(int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 8) | byte();
    return v;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Draws an argument with a strong lean to the ends of the range and to small round values, which
// evenly spread 64-bit numbers would almost never hit. The first byte picks the kind and some
// kinds read more: bytes 5, 3 give kMax - 3. Negative results are wanted, since callers must see
// them refused or saturated.
int64_t number(Input& in) {
  uint8_t sel = in.byte();
  switch (sel % 20) {
    case 0: return in.byte();
    case 1: return in.byte() % 12;
    case 2: return -static_cast<int64_t>(in.byte() % 4);
    case 3: return kMax;
    case 4: return kMin;
    case 5: return kMax - in.byte();
    // The remainder keeps the shift at 62 or less, so the sign bit is not reached.
    case 6: return int64_t(1) << (in.byte() % 63);
    case 7: return static_cast<int64_t>(in.bytes(8));
    case 8: return 1000;
    case 9: return 10;
    case 10: return 100;
    case 11: return 3;
    case 12: return static_cast<int64_t>(in.bytes(2));
    case 13: return static_cast<int64_t>(in.bytes(4));
    case 14: return 0;
    case 15: return 1;
    case 16: return kMin + in.byte();
    // Gives 2^53 - 1, 2^53 or 2^53 + 1, the place where a double stops holding each integer
    // exactly.
    case 17: return (int64_t(1) << 53) + (in.byte() % 3) - 1;
    case 18: return 7;
    default: return 2;
  }
}

// Keys: a small pool that keeps colliding, plus a wide range that fills and
// grows tables.
const std::vector<std::string>& keyPool() {
  static const std::vector<std::string> pool = [] {
    // Several entries differ by one trait alone: case, a space before or after, an embedded NUL. A
    // table that trimmed, folded or stopped at the NUL would mix them up. The strings with a NUL
    // need their length spelled out, as a plain literal would end there.
    std::vector<std::string> v = {"a", "b", "c", "abcd", "abcde", "hello world", "user:1", "user:2",
                                  "A", " a", "a ", std::string("nul\0key", 7), std::string("\0", 1),
                                  "\xc3\xa9", "\xed\xa0\x80", std::string(300, 'x'), std::string(25, 'y'),
                                  std::string(256, 'z')};
    for (int i = 0; i < 8; ++i) v.push_back("k" + std::to_string(i));
    return v;
  }();
  return pool;
}

// Some wide keys are long, so that the tables' growth and shrinking move
// out-of-line keys too, on both sides of the key arena's 256-byte bound.
std::string wideKey(uint32_t i) {
  // The key depends on i alone, so the bulk operations that remove or request a number reach the
  // key created under it. The 252 dots give lengths around the bound: w3 has 254 bytes, w15 has
  // 255, w999 has 256 and w4995 has 257.
  std::string k = "w" + std::to_string(i);
  if (i % 6 == 1) k.append(30, '.');
  if (i % 6 == 3) k.append(252, '.');
  return k;
}

std::string key(Input& in) {
  // Of the 256 selectors, 224 use the small pool, 26 the wide range and 6 the empty key. Most
  // operations thus meet a key that others have already touched.
  uint8_t sel = in.byte();
  if (sel < 224) return keyPool()[sel % keyPool().size()];
  if (sel < 250) return wideKey(static_cast<uint32_t>(in.bytes(2) % 5000));
  return "";  // refused by createLimiter, never found
}

std::string identifier(Input& in) {
  // Repeating the empty string makes it likelier; an empty identifier skips both lists in
  // Model::tryRequest. The rest come close to each other, so that a list which normalised its
  // entries would be found out.
  static const std::vector<std::string> ids = {
      "", "", "", "10.0.0.1", "10.0.0.2", "ip", "IP", " ip", std::string("i\0d", 3), "a", "\xed\xb0\x80"};
  return ids[in.byte() % ids.size()];
}

std::string distributedKey(Input& in) {
  // The repeated name lets several limiters use one shared count, while the empty one makes a
  // limiter local even when there is a storage.
  static const std::vector<std::string> dks = {"", "", "shared", "shared", "other", std::string("sh\0x", 4)};
  return dks[in.byte() % dks.size()];
}

// ---------------------------------------------------------------- fakes

struct FuzzClock final : ratewarden::Clock {
  // Must equal Model::now whenever an operation runs, or the two sides would refill differently.
  // runScript sets both at the start and stepTime moves both.
  int64_t now = 0;
  int64_t nowMs() const override { return now; }
};

// kLost: the store was reached and its answer lost (it may hold the token).
enum class Answer : uint8_t { kTrue, kFalse, kThrowStd, kThrowOther, kLost };
enum class Effect : uint8_t { kOk, kThrowStd, kThrowOther };

// `value` is the limit for an 'a' call and a count of tokens for the other two.
struct StorageCall {
  char op;  // 'a' tryAcquire, 'r' release, 's' reset
  std::string key;
  int64_t value;
  bool operator==(const StorageCall& o) const { return op == o.op && key == o.key && value == o.value; }
};

std::string show(const StorageCall& c) {
  const char* name = c.op == 'a' ? "tryAcquire" : c.op == 'r' ? "release" : "reset";
  return std::string(name) + "(" + show(c.key) + ", " + std::to_string(c.value) + ")";
}

// The storage holds a reference to this and the model a pointer to the same object, so a change by
// operation 17 reaches both at once.
struct StorageScript {
  Answer acquire = Answer::kTrue;
  Effect release = Effect::kOk;
  Effect reset = Effect::kOk;
};

[[noreturn]] void throwAs(bool standard) {
  if (standard) throw std::runtime_error("Redis command failed");
  throw 42;  // the limiter must swallow exceptions of any type
}

// Plays the shared store for the limiter. A call is recorded before it answers or throws, so
// failed calls are compared with the model's as well. Script, call list and counter belong to Run
// and must outlive the storage.
class FuzzStorage final : public DistributedStorage {
 public:
  FuzzStorage(const StorageScript& script, std::vector<StorageCall>& calls, int& destroyed)
      : script_(script), calls_(calls), destroyed_(destroyed) {}
  ~FuzzStorage() override { ++destroyed_; }

  bool tryAcquire(const std::string& key, int64_t limit) override {
    calls_.push_back({'a', key, limit});
    switch (script_.acquire) {
      case Answer::kTrue: return true;
      case Answer::kFalse: return false;
      case Answer::kThrowStd: throwAs(true);
      case Answer::kThrowOther: throwAs(false);
      case Answer::kLost: throw ratewarden::StoreAnswerLost("no answer in time");
    }
    return true;
  }
  void release(const std::string& key, int64_t count) override {
    calls_.push_back({'r', key, count});
    if (script_.release != Effect::kOk) throwAs(script_.release == Effect::kThrowStd);
  }
  void reset(const std::string& key, int64_t count) override {
    calls_.push_back({'s', key, count});
    if (script_.reset != Effect::kOk) throwAs(script_.reset == Effect::kThrowStd);
  }

 private:
  const StorageScript& script_;
  std::vector<StorageCall>& calls_;
  int& destroyed_;
};

// ---------------------------------------------------------------- model

int64_t clamp64(i128 v) {
  // Both ends are tested before the cast, which would otherwise drop the high bits: kMax + 5
  // becomes kMax, not a negative number.
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

// The bucket arithmetic (the ceiling that penalty points leave, a refill) is
// not modelled again here: it is token_bucket's, which the table of cases in
// test/cases/token-bucket.json pins for the C++ unit and every copy in
// another language. The model checks everything built around it.
namespace tb = ratewarden::token_bucket;

int64_t effectiveCeiling(int64_t maxTokens, int64_t points, int64_t maxPenalty) {
  return tb::effectiveLimit(maxTokens, points, maxPenalty);
}

// Holds what the limiter should have for one key. Run::compare checks it field by field against
// RateLimiter::Entry, so a new field needs a line there too.
struct ModelEntry {
  int64_t tokens = 0;
  int64_t lastRefillMs = 0;
  int64_t blockedUntilMs = 0;
  int64_t currentLimit = 0;
  int64_t penaltyPoints = 0;
  bool slidingWindow = false;
  int64_t maxTokens = 0;
  int64_t refillTimeMs = 0;
  int64_t blockDurationMs = 0;
  int64_t maxPenalty = 0;
  std::string distributedKey;
};

struct Model {
  bool hasStorage = false;
  const StorageScript* script = nullptr;
  int64_t now = 0;
  // The table's size at construction, a power of two. checkShape takes it as the floor below which
  // the table may not shrink.
  uint64_t capacity = 0;

  std::map<std::string, ModelEntry> live;
  // Kept so that checkTable can look up removed keys again: one that came back through growth or
  // reuse of a slot would show.
  std::set<std::string> gone;  // keys that had a limiter and lost it
  std::set<std::string> whitelist, blacklist;
  uint64_t total = 0, allowed = 0, blocked = 0, penalized = 0;
  std::vector<StorageCall> calls;

  bool shared(const ModelEntry& e) const { return hasStorage && !e.distributedKey.empty(); }

  // Storage calls as the limiter must make them; a throwing store counts as
  // one that said yes, but only one whose answer was lost may hold a token.
  bool acquire(const ModelEntry& e) {
    // Sends the stored currentLimit rather than a fresh ceiling. tryRequest refills first, and
    // both penalty operations update the field themselves, so it is current here.
    calls.push_back({'a', e.distributedKey, e.currentLimit});
    return script->acquire != Answer::kFalse;
  }
  // Decides whether a token has to be given back. After a plain throw the store took nothing, so a
  // release would hand it a token it had not given out.
  bool storeMayHoldToken() const { return script->acquire == Answer::kTrue || script->acquire == Answer::kLost; }
  void release(const ModelEntry& e, int64_t n) { calls.push_back({'r', e.distributedKey, n}); }
  void reset(const ModelEntry& e, int64_t n) { calls.push_back({'s', e.distributedKey, n}); }

  void refill(ModelEntry& e) {
    const i128 elapsed = static_cast<i128>(now) - e.lastRefillMs;
    if (elapsed < 0) return;  // a clock that went back changes nothing
    // An unfinished fixed window leaves everything alone, currentLimit included. A sliding bucket
    // goes on, because it can earn tokens at any moment.
    if (!e.slidingWindow && elapsed < e.refillTimeMs) return;
    const int64_t c = effectiveCeiling(e.maxTokens, e.penaltyPoints, e.maxPenalty);
    tb::Settings settings;
    settings.maxTokens = e.maxTokens;
    settings.refillTimeMs = e.refillTimeMs;
    settings.slidingWindow = e.slidingWindow;
    const tb::Refill r = tb::refill(settings, c, e.tokens, e.lastRefillMs, now);
    // The entry is brought up to date before the store is told, and that happens in the model
    // whether or not the store would throw.
    e.currentLimit = c;
    e.tokens = r.tokens;
    e.lastRefillMs = r.lastRefillMs;
    if (!shared(e)) return;
    // A new window sets the shared count; a continuous refill adds what it earned.
    if (!e.slidingWindow) {
      // A new window gives the store the whole ceiling after penalties, not maxTokens.
      reset(e, c);
    } else if (r.earned >= 1) {
      release(e, r.earned);
    }
  }

  // Whether a request of `cost` must be refused with an error, before
  // anything is counted: the shared stores take one token at a time.
  bool costNotShared(const std::string& key, int64_t cost) const {
    // A key without a limiter, or one that is not shared, takes any cost here. The identifier
    // plays no part: a listed one does not prevent the error.
    auto it = live.find(key);
    return cost > 1 && it != live.end() && shared(it->second);
  }

  // The order of the tests is the rule being checked: lists, missing limiter, block, refill,
  // shared store, local bucket. Each return adds to exactly one of `allowed` and `blocked`, so
  // with `total` counted first the two sum to it, which runScript verifies at the end.
  bool tryRequest(const std::string& key, const std::string& id, int64_t cost = 1) {
    ++total;
    if (!id.empty()) {
      // The blacklist comes first, so an identifier on both lists is refused. Neither list touches
      // the bucket or the store, and a whitelisted identifier passes even for a key without a
      // limiter.
      if (blacklist.count(id)) { ++blocked; return false; }
      if (whitelist.count(id)) { ++allowed; return true; }
    }
    auto it = live.find(key);
    if (it == live.end()) { ++blocked; return false; }
    ModelEntry& e = it->second;
    // A block that ends exactly now is over. While it lasts the bucket is not refilled, so its
    // tokens and lastRefillMs stay as they were.
    if (e.blockedUntilMs > now) { ++blocked; return false; }
    refill(e);
    // A refusal by the store costs no local tokens and starts no block; that happens below, when
    // the local bucket runs short.
    if (shared(e) && !acquire(e)) { ++blocked; return false; }
    if (e.tokens >= cost) {
      e.tokens -= cost;
      ++allowed;
      // Counts admitted requests of a limiter with points. Refused ones, and those let in by the
      // whitelist, are left out.
      if (e.penaltyPoints > 0) ++penalized;
      return true;
    }
    // The store was asked before the local tokens were looked at, so its token must go back. With
    // 0 local tokens and a store that says yes, the calls are tryAcquire and then release of 1.
    if (shared(e) && storeMayHoldToken()) release(e, 1);
    // The sum saturates: a block of kMax ms started at 1000 ends at kMax. Wrapped, it would lie in
    // the past and block nothing.
    if (e.blockDurationMs > 0) e.blockedUntilMs = clamp64(static_cast<i128>(now) + e.blockDurationMs);
    ++blocked;
    return false;
  }
};

// ---------------------------------------------------------------- harness

struct Run {
  StorageScript script;
  std::vector<StorageCall> calls;
  int storageDestroyed = 0;
  FuzzClock clock;
  // Declared after the script, the calls, the counter and the clock. Members are destroyed in
  // reverse order, so what the limiter and its storage refer to is still there when they go.
  std::unique_ptr<RateLimiter> limiter;
  Model model;
  uint64_t mostLive = 0;

  // Compares the calls and their order, then empties both lists. An operation that skips this
  // would leave its calls to be blamed on the next one.
  void checkCalls(const char* op) {
    if (calls != model.calls) {
      std::string got, want;
      for (auto& c : calls) got += " " + show(c);
      for (auto& c : model.calls) want += " " + show(c);
      fail("%s: storage calls differ\n  expected:%s\n  got:     %s", op, want.c_str(), got.c_str());
    }
    calls.clear();
    model.calls.clear();
  }

  void checkEntry(const std::string& k) {
    const auto e = limiter->findEntry(k);
    auto it = model.live.find(k);
    // The model decides whether an entry should exist; an entry too many is as much a mismatch as
    // a lost one.
    if (it == model.live.end()) {
      if (e) fail("findEntry(%s) found an entry for a key without a limiter", show(k).c_str());
      return;
    }
    if (!e) fail("findEntry(%s) lost a live key", show(k).c_str());
    compare(*e, k, it->second);
  }

  void compare(const RateLimiter::Entry& e, const std::string& k, const ModelEntry& m) {
    auto field = [&k](const char* name, int64_t expected, int64_t actual) {
      if (expected != actual)
        fail("%s %s: expected %" PRId64 ", got %" PRId64, show(k).c_str(), name, expected, actual);
    };
    // Checked first, because a lookup that landed on another key's entry would otherwise show up
    // as a puzzling difference in some field.
    if (e.key != k) fail("entry of %s holds key %s", show(k).c_str(), show(e.key).c_str());
    field("tokens", m.tokens, e.tokens);
    field("lastRefillMs", m.lastRefillMs, e.lastRefillMs);
    field("blockedUntilMs", m.blockedUntilMs, e.blockedUntilMs);
    field("currentLimit", m.currentLimit, e.currentLimit);
    field("penaltyPoints", m.penaltyPoints, e.penaltyPoints);
    field("slidingWindow", m.slidingWindow, e.slidingWindow);
    field("maxTokens", m.maxTokens, e.maxTokens);
    field("refillTimeMs", m.refillTimeMs, e.refillTimeMs);
    field("blockDurationMs", m.blockDurationMs, e.blockDurationMs);
    field("maxPenalty", m.maxPenalty, e.maxPenalty);
    if (e.distributedKey != m.distributedKey)
      fail("%s distributedKey: expected %s, got %s", show(k).c_str(), show(m.distributedKey).c_str(),
           show(e.distributedKey).c_str());
  }

  // What the table promises whatever its history: the live count, a power of
  // two no smaller than it started and no larger than the keys ever live
  // need, and never-used slots that never run out (at most 3/4 used).
  void checkShape(const char* op) {
    const ratewarden::SlotTable& t = limiter->table();
    // Remembers the peak, since a table may stay large after its keys are gone. Both create and
    // remove come through here, so no peak is missed.
    mostLive = std::max<uint64_t>(mostLive, model.live.size());
    if (t.size() != model.live.size())
      fail("%s: size expected %zu, got %" PRIu64, op, model.live.size(), t.size());
    const uint64_t cap = t.capacity();
    // A power of two shares no bit with the number below it: 2048 & 2047 is 0.
    if ((cap & (cap - 1)) != 0 || cap < model.capacity)
      fail("%s: capacity %" PRIu64 " (started at %" PRIu64 ")", op, cap, model.capacity);
    // With a start of 1024 and a peak of 1000 live keys the bound is 4000, so a capacity of 2048
    // passes and 4096 fails.
    if (cap > std::max<uint64_t>(model.capacity, 4 * mostLive))
      fail("%s: capacity %" PRIu64 " for at most %" PRIu64 " live keys", op, cap, mostLive);
    if (t.usedSlots() > cap - cap / 4) fail("%s: %" PRIu64 " of %" PRIu64 " slots used", op, t.usedSlots(), cap);
  }

  // Every live slot matches the model one for one.
  void checkTable() {
    // Each live slot must hold a known key, no key twice, and the totals must match; together that
    // makes slots and limiters pair off one to one. The lookups that follow then show that each
    // key can also be found by search, which a scan of the slots does not prove.
    std::set<std::string> seen;
    limiter->table().forEachLive([&](const ratewarden::Slot& s) {
      const std::string k(s.key());
      if (!model.live.count(k)) fail("a slot holds %s, which has no limiter", show(k).c_str());
      if (!seen.insert(k).second) fail("key %s is live in two slots", show(k).c_str());
    });
    EXPECT_EQ_U("live slots", model.live.size(), seen.size());
    for (auto& kv : model.live) checkEntry(kv.first);
    for (auto& k : model.gone) checkEntry(k);
    if (limiter->findEntry("")) fail("findEntry(\"\") found an entry");
  }

  void create(const std::string& k, int64_t maxTokens, int64_t refillTimeMs, bool sliding,
              int64_t blockDurationMs, int64_t maxPenalty, const std::string& dk) {
    trace("createLimiter(%s, %" PRId64 ", %" PRId64 ", %s, %" PRId64 ", %" PRId64 ", %s)", show(k).c_str(),
          maxTokens, refillTimeMs, sliding ? "true" : "false", blockDurationMs, maxPenalty, show(dk).c_str());
    // The first broken rule sets the message, so an empty key with a negative maxTokens reports
    // the key. maxPenalty has no rule: a negative one is accepted, and the penalty operations then
    // do nothing.
    const char* expectedError = nullptr;
    if (k.empty()) expectedError = "Key cannot be empty";
    else if (maxTokens < 0) expectedError = "maxTokens cannot be negative";
    else if (refillTimeMs < 1) expectedError = "refillTimeMs must be positive";
    else if (blockDurationMs < 0) expectedError = "blockDurationMs cannot be negative";

    std::string error;
    // Any other type of exception passes through here and through runOne, and ends the program.
    try {
      limiter->createLimiter(k, maxTokens, refillTimeMs, sliding, blockDurationMs, maxPenalty, dk);
    } catch (const std::invalid_argument& ex) {
      error = ex.what();
      if (error.empty()) error = "(empty message)";
    }
    if (expectedError) {
      if (error != expectedError) fail("createLimiter: expected \"%s\", got \"%s\"", expectedError, error.c_str());
    } else {
      if (!error.empty()) fail("createLimiter threw \"%s\"", error.c_str());
      // The whole entry is replaced. Creating a live key again fills its bucket and drops its
      // points and any block.
      ModelEntry e;
      e.tokens = maxTokens;
      e.lastRefillMs = model.now;
      e.currentLimit = maxTokens;
      e.slidingWindow = sliding;
      e.maxTokens = maxTokens;
      e.refillTimeMs = refillTimeMs;
      e.blockDurationMs = blockDurationMs;
      e.maxPenalty = maxPenalty;
      e.distributedKey = dk;
      model.live[k] = e;
      model.gone.erase(k);
    }
    // The model recorded nothing here, so any call to the store during creation is a mismatch,
    // even for a shared limiter.
    checkCalls("createLimiter");
    checkShape("createLimiter");
    checkEntry(k);
  }

  void remove(const std::string& k) {
    trace("removeLimiter(%s)", show(k).c_str());
    limiter->removeLimiter(k);
    // erase returns 0 for a key that had no limiter, so such a key does not enter `gone`.
    if (model.live.erase(k)) model.gone.insert(k);
    checkCalls("removeLimiter");
    checkShape("removeLimiter");
    checkEntry(k);
  }

  void request(const std::string& k, const std::string& id) {
    bool got = limiter->tryRequest(k, id);
    // The model runs second but reads the same unmoved clock, so both sides decide at the same
    // moment.
    bool want = model.tryRequest(k, id);
    trace("tryRequest(%s, %s) -> %s", show(k).c_str(), show(id).c_str(), got ? "true" : "false");
    if (got != want) fail("tryRequest: expected %s", want ? "true" : "false");
    checkCalls("tryRequest");
    checkEntry(k);
  }

  void requestWithInfo(const std::string& k, const std::string& id, int64_t cost) {
    trace("tryRequestWithInfo(%s, %s, %" PRId64 ")", show(k).c_str(), show(id).c_str(), cost);
    // Asked before the model's tryRequest, because a refused cost must leave the counters alone.
    // The model is not run at all on this path, so a limiter that counted the call would be caught
    // when the statistics are next compared.
    if (model.costNotShared(k, cost)) {
      bool threw = false;
      try {
        limiter->tryRequestWithInfo(k, id, cost);
      } catch (const std::invalid_argument&) {
        threw = true;
      }
      if (!threw) fail("a cost of %" PRId64 " on a shared limiter did not throw", cost);
      checkCalls("tryRequestWithInfo");
      return;
    }
    const RateLimiter::Decision d = limiter->tryRequestWithInfo(k, id, cost);
    const bool want = model.tryRequest(k, id, cost);
    if (d.allowed != want) fail("tryRequestWithInfo: expected %s", want ? "true" : "false");
    auto it = model.live.find(k);
    // Without a limiter it stays as constructed, so the decision is expected to carry the default
    // values.
    RateLimiter::RateLimitInfo w;
    if (it != model.live.end()) {
      const ModelEntry& e = it->second;
      w.limit = effectiveCeiling(e.maxTokens, e.penaltyPoints, e.maxPenalty);
      // Read after the model's request, so a block started by this very refusal already counts,
      // and `remaining` is then 0 whatever tokens are left.
      w.blocked = e.blockedUntilMs > model.now;
      w.remaining = w.blocked ? 0 : std::max<int64_t>(e.tokens, 0);
      w.reset = clamp64(static_cast<i128>(e.lastRefillMs) + e.refillTimeMs);
    }
    EXPECT_EQ_I("decision.limit", w.limit, d.info.limit);
    EXPECT_EQ_I("decision.remaining", w.remaining, d.info.remaining);
    EXPECT_EQ_I("decision.reset", w.reset, d.info.reset);
    EXPECT_EQ_I("decision.blocked", w.blocked, d.info.blocked);
    // retryAfter is held to bounds here rather than to an exact value: not negative, and 0 for an
    // admitted request.
    if (d.info.retryAfter < 0 || (d.allowed && d.info.retryAfter != 0)) fail("retryAfter %" PRId64, d.info.retryAfter);
    // A refused request of a bucket that can hold its cost waits at least
    // until the block ends.
    if (!d.allowed && w.blocked && d.info.retryAfter != 0 &&
        static_cast<i128>(d.info.retryAfter) * 1000 < static_cast<i128>(it->second.blockedUntilMs) - model.now)
      fail("retryAfter %" PRId64 " s ends before the block", d.info.retryAfter);
    checkCalls("tryRequestWithInfo");
    checkEntry(k);
  }

  void stepTime(int64_t delta) {
    // The sum is made in 128 bits and held between 0 and kClockLimit. From kClockLimit - 5000, a
    // step of 8000 stops at the limit; a step back past boot stops at 0.
    int64_t next = clamp64(std::max<i128>(0, std::min<i128>(static_cast<i128>(model.now) + delta, kClockLimit)));
    model.now = next;
    clock.now = next;
    trace("clock -> %" PRId64, next);
  }
};

void runScript(const uint8_t* data, size_t size) {
  Input in(data, size);
  Run run;
  static const uint64_t kBucketCounts[] = {1024, 1024, 1024, 1025, 2048, 3000, 16384, 1024};
  // One byte sets up the run. With 0x2a, the low three bits pick entry 2, 1024 buckets; bit 0x08
  // adds a storage; the high half, 2, picks the start at 1000 ms.
  uint8_t setup = in.byte();
  uint64_t bucketCount = kBucketCounts[setup % 8];
  run.model.hasStorage = (setup & 0x08) != 0;
  run.model.script = &run.script;
  // One start lies 5 seconds below the clock's limit, so that sums of time and duration come near
  // the end of the range early in the script.
  static const int64_t kStarts[] = {0, 1, 1000, int64_t(1) << 40, kClockLimit - 5000, 123456789};
  run.clock.now = run.model.now = kStarts[(setup >> 4) % 6];
  std::unique_ptr<DistributedStorage> storage;
  if (run.model.hasStorage) storage = std::make_unique<FuzzStorage>(run.script, run.calls, run.storageDestroyed);
  trace("new RateLimiter(%" PRIu64 ", %s) at %" PRId64, bucketCount, run.model.hasStorage ? "storage" : "no storage",
        run.clock.now);
  // The limiter takes ownership of the storage here. Afterwards the script and the call list in
  // `run` are the way to steer and watch it.
  run.limiter = std::make_unique<RateLimiter>(bucketCount, std::move(storage), run.clock);
  // The expected capacity is the smallest power of two that holds the count: 1025 gives 2048, 3000
  // gives 4096.
  uint64_t cap = 1;
  while (cap < bucketCount) cap <<= 1;
  run.model.capacity = cap;
  run.checkShape("construction");
  if ((run.limiter->storage() != nullptr) != run.model.hasStorage) fail("storage() does not hold the given storage");

  Model& m = run.model;
  RateLimiter& rl = *run.limiter;
  int ops = 0;
  // The limit of 4000 operations bounds the time one long input can take, as a bulk operation
  // alone may handle 1200 keys.
  while (!in.done() && ops++ < 4000) {
    uint8_t op = in.byte();
    // An operation listed under several numbers is drawn more often. Changing the modulus or the
    // numbers gives saved inputs another meaning.
    switch (op % 24) {
      case 0:
      case 1: {
        std::string k = key(in);
        // Read in separate initialisers, which run from left to right. Inside one argument list
        // the order of the reads would be up to the compiler, and an input would mean different
        // things in different builds.
        int64_t maxTokens = number(in), refill = number(in);
        uint8_t flags = in.byte();
        // Optional arguments take bytes from the input only when their flag is set, so simple
        // limiters need short scripts.
        int64_t block = (flags & 1) ? number(in) : 0;
        int64_t penalty = (flags & 2) ? number(in) : 0;
        std::string dk = (flags & 4) ? distributedKey(in) : std::string("shared");
        run.create(k, maxTokens, refill, (flags & 8) != 0, block, penalty, dk);
        break;
      }
      case 2: run.remove(key(in)); break;
      case 3:
      case 4:
      case 5: {
        std::string k = key(in);
        run.request(k, (op % 24) == 5 ? identifier(in) : std::string());
        break;
      }
      case 6: {
        std::string k = key(in);
        // The model is not refilled, so this also checks that asking for the tokens leaves the
        // bucket alone, however much time has passed. An unknown key gives -1.
        int64_t got = rl.getTokens(k);
        auto it = m.live.find(k);
        trace("getTokens(%s) -> %" PRId64, show(k).c_str(), got);
        EXPECT_EQ_I("getTokens", it == m.live.end() ? -1 : it->second.tokens, got);
        run.checkCalls("getTokens");
        break;
      }
      case 7: {
        std::string k = key(in);
        int64_t got = rl.getCurrentLimit(k);
        auto it = m.live.find(k);
        trace("getCurrentLimit(%s) -> %" PRId64, show(k).c_str(), got);
        EXPECT_EQ_I("getCurrentLimit", it == m.live.end() ? -1 : it->second.currentLimit, got);
        run.checkCalls("getCurrentLimit");
        break;
      }
      case 8: {
        std::string k = key(in);
        RateLimiter::RateLimitInfo got = rl.getRateLimitInfo(k);
        RateLimiter::RateLimitInfo want;
        auto it = m.live.find(k);
        if (it != m.live.end()) {
          ModelEntry& e = it->second;
          // Unlike a request, this call refills even while the limiter is blocked, and for a
          // shared limiter that may also reach the store.
          m.refill(e);
          want.limit = effectiveCeiling(e.maxTokens, e.penaltyPoints, e.maxPenalty);
          want.blocked = e.blockedUntilMs > m.now;
          want.remaining = want.blocked ? 0 : std::max<int64_t>(e.tokens, 0);
          // Whole seconds, rounded down: a block with 4999 ms to go reports 4, one with 999 ms
          // reports 0 although it is still blocked.
          want.retryAfter = want.blocked ? (e.blockedUntilMs - m.now) / 1000 : 0;
          want.reset = clamp64(static_cast<i128>(e.lastRefillMs) + e.refillTimeMs);
        }
        trace("getRateLimitInfo(%s) -> {limit %" PRId64 ", remaining %" PRId64 ", reset %" PRId64
              ", blocked %d, retryAfter %" PRId64 "}",
              show(k).c_str(), got.limit, got.remaining, got.reset, got.blocked, got.retryAfter);
        EXPECT_EQ_I("info.limit", want.limit, got.limit);
        EXPECT_EQ_I("info.remaining", want.remaining, got.remaining);
        EXPECT_EQ_I("info.reset", want.reset, got.reset);
        EXPECT_EQ_I("info.blocked", want.blocked, got.blocked);
        EXPECT_EQ_I("info.retryAfter", want.retryAfter, got.retryAfter);
        run.checkCalls("getRateLimitInfo");
        run.checkEntry(k);
        break;
      }
      case 9: {
        std::string k = key(in);
        int64_t points = number(in);
        trace("addPenalty(%s, %" PRId64 ")", show(k).c_str(), points);
        rl.addPenalty(k, points);
        auto it = m.live.find(k);
        // A limiter whose maxPenalty is 0 or less ignores points altogether. The points may be
        // negative, in which case they lower the sum, even below 0.
        if (it != m.live.end() && it->second.maxPenalty > 0) {
          ModelEntry& e = it->second;
          // Points add up without limit short of the ends of the range, where
          // they stay: a wrapped sum would turn a huge penalty into none.
          e.penaltyPoints = clamp64(static_cast<i128>(e.penaltyPoints) + points);
          // The ceiling changes at once, but the tokens already in the bucket stay until the next
          // refill.
          e.currentLimit = effectiveCeiling(e.maxTokens, e.penaltyPoints, e.maxPenalty);
        }
        run.checkCalls("addPenalty");
        run.checkEntry(k);
        break;
      }
      case 10: {
        std::string k = key(in);
        int64_t points = number(in);
        trace("removePenalty(%s, %" PRId64 ")", show(k).c_str(), points);
        rl.removePenalty(k, points);
        auto it = m.live.find(k);
        // With no points to remove nothing changes, currentLimit included.
        if (it != m.live.end() && it->second.maxPenalty > 0 && it->second.penaltyPoints > 0) {
          ModelEntry& e = it->second;
          i128 left = static_cast<i128>(e.penaltyPoints) - points;
          // Removing 10 from 3 leaves 0. Removing a negative number adds points, and the clamp
          // keeps that sum in range too.
          e.penaltyPoints = left < 0 ? 0 : clamp64(left);
          e.currentLimit = effectiveCeiling(e.maxTokens, e.penaltyPoints, e.maxPenalty);
        }
        run.checkCalls("removePenalty");
        run.checkEntry(k);
        break;
      }
      case 11: {
        std::string id = identifier(in);
        uint8_t which = in.byte() % 4;
        static const char* kNames[] = {"addToWhitelist", "addToBlacklist", "removeFromWhitelist",
                                       "removeFromBlacklist"};
        trace("%s(%s)", kNames[which], show(id).c_str());
        // The lists are independent: putting an identifier on one does not take it off the other,
        // so it may be on both.
        switch (which) {
          case 0: rl.addToWhitelist(id); m.whitelist.insert(id); break;
          case 1: rl.addToBlacklist(id); m.blacklist.insert(id); break;
          case 2: rl.removeFromWhitelist(id); m.whitelist.erase(id); break;
          default: rl.removeFromBlacklist(id); m.blacklist.erase(id); break;
        }
        run.checkCalls(kNames[which]);
        break;
      }
      case 12: {
        std::string id = identifier(in);
        bool w = rl.isWhitelisted(id), b = rl.isBlacklisted(id);
        trace("isWhitelisted(%s) -> %d, isBlacklisted -> %d", show(id).c_str(), w, b);
        EXPECT_EQ_I("isWhitelisted", m.whitelist.count(id), w);
        EXPECT_EQ_I("isBlacklisted", m.blacklist.count(id), b);
        break;
      }
      case 13: {
        RateLimiter::Stats s = rl.getStats();
        trace("getStats() -> %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64, s.totalRequests, s.allowedRequests,
              s.blockedRequests, s.penalizedRequests);
        EXPECT_EQ_U("totalRequests", m.total, s.totalRequests);
        EXPECT_EQ_U("allowedRequests", m.allowed, s.allowedRequests);
        EXPECT_EQ_U("blockedRequests", m.blocked, s.blockedRequests);
        EXPECT_EQ_U("penalizedRequests", m.penalized, s.penalizedRequests);
        // The rates are compared exactly, which works because both sides make the same division of
        // the same counts. With no requests the rates are 0, not the NaN that 0 / 0 gives.
        double t = static_cast<double>(m.total);
        double ar = m.total ? static_cast<double>(m.allowed) / t : 0;
        double br = m.total ? static_cast<double>(m.blocked) / t : 0;
        double pr = m.total ? static_cast<double>(m.penalized) / t : 0;
        if (s.allowRate != ar || s.blockRate != br || s.penaltyRate != pr)
          fail("getStats rates: expected %.17g %.17g %.17g, got %.17g %.17g %.17g", ar, br, pr, s.allowRate,
               s.blockRate, s.penaltyRate);
        break;
      }
      case 14:
        trace("resetStats()");
        rl.resetStats();
        // The counters alone go back to zero; buckets, points, blocks and lists carry on, and
        // later checks would show a reset that touched them.
        m.total = m.allowed = m.blocked = m.penalized = 0;
        break;
      case 15:
      case 16: {
        uint8_t kind = in.byte();
        // The seven low bits give the distance and bit 0x40, itself part of it, the unit: 0x85
        // steps back 5 ms, 0xc5 steps back 69 seconds.
        if (op % 24 == 16 && (kind & 0x80)) {
          // Clocks can step back (a VM migration, a test's hand): a refill
          // then has nothing to add.
          run.stepTime(-static_cast<int64_t>(kind & 0x7f) * ((kind & 0x40) ? 1000 : 1));
          break;
        }
        int64_t delta;
        // The steps range from 0 to 51 ms in the first case to 2^62 ms in the fourth, so that
        // windows and blocks are met before, at and long after their end.
        switch (kind % 5) {
          case 0: delta = kind / 5; break;
          case 1: delta = static_cast<int64_t>(in.bytes(2)); break;
          case 2: delta = static_cast<int64_t>(in.bytes(4)); break;
          case 3: delta = int64_t(1) << (in.byte() % 63); break;
          default: delta = 1000 * (1 + in.byte() % 8); break;
        }
        run.stepTime(delta);
        break;
      }
      case 17: {
        uint8_t b = in.byte();
        // The new behaviour holds until the next such operation, so whole stretches of a script
        // run against a failing store. Without a storage it has no effect.
        run.script.acquire = static_cast<Answer>(b % 5);
        run.script.release = static_cast<Effect>((b / 4) % 3);
        run.script.reset = static_cast<Effect>((b / 12) % 3);
        trace("storage: tryAcquire %d, release %d, reset %d (0 ok/true, 1 false/std throw, 2 std/other throw, 3 other, 4 answer lost)",
              static_cast<int>(run.script.acquire), static_cast<int>(run.script.release),
              static_cast<int>(run.script.reset));
        break;
      }
      case 18: {
        // Many keys at once: fills, grows and churns the table.
        uint32_t start = static_cast<uint32_t>(in.bytes(2) % 5000);
        uint32_t count = 1 + static_cast<uint32_t>(in.bytes(2) % 1200);
        // These arguments satisfy createLimiter's rules: 0 to 4 tokens and 1 to 256 ms. With no
        // distributed key the new limiters are local, so the bulk work makes no store calls.
        int64_t maxTokens = in.byte() % 5, refill = 1 + in.byte();
        bool sliding = in.byte() & 1;
        trace("bulk create w%u.. x%u (%" PRId64 ", %" PRId64 ", %d)", start, count, maxTokens, refill, sliding);
        bool was = gTrace;
        // One summary line stands for the whole loop, as up to 1200 lines would bury the rest of
        // the log. A mismatch inside still reports its own key.
        gTrace = false;
        for (uint32_t i = 0; i < count; ++i) run.create(wideKey((start + i) % 5000), maxTokens, refill, sliding, 0, 3, "");
        gTrace = was;
        break;
      }
      case 19: {
        uint32_t start = static_cast<uint32_t>(in.bytes(2) % 5000);
        uint32_t count = 1 + static_cast<uint32_t>(in.bytes(2) % 1200);
        // A stride above 1 leaves live keys between the removed ones, so the table is thinned out
        // rather than emptied in one run.
        uint32_t stride = 1 + in.byte() % 7;
        trace("bulk remove w%u.. x%u stride %u", start, count, stride);
        bool was = gTrace;
        gTrace = false;
        for (uint32_t i = 0; i < count; ++i) run.remove(wideKey((start + i * stride) % 5000));
        gTrace = was;
        break;
      }
      case 20: {
        // Admissions on many keys, to touch entries that growth and purges moved.
        uint32_t start = static_cast<uint32_t>(in.bytes(2) % 5000);
        uint32_t count = 1 + in.byte();
        trace("bulk tryRequest w%u.. x%u", start, count);
        bool was = gTrace;
        gTrace = false;
        for (uint32_t i = 0; i < count; ++i) run.request(wideKey((start + i) % 5000), "");
        gTrace = was;
        break;
      }
      case 21: {
        std::string k = key(in);
        trace("refillTokens(%s)", show(k).c_str());
        rl.refillTokens(k);
        auto it = m.live.find(k);
        // Called directly, a refill ignores a block too. A key without a limiter must be left
        // without one.
        if (it != m.live.end()) m.refill(it->second);
        run.checkCalls("refillTokens");
        run.checkEntry(k);
        break;
      }
      case 22:
        trace("check table");
        run.checkTable();
        break;
      default: {
        // A request of several tokens, with what it reports.
        std::string k = key(in);
        uint8_t b = in.byte();
        // Without the top bit the cost is 1 to 6, near the small buckets' sizes; with it, any
        // number may come, even one no bucket can hold. Values below 1 are raised to 1.
        int64_t cost = (b & 0x80) ? number(in) : 1 + b % 6;
        if (cost < 1) cost = 1;
        std::string id = (b & 0x40) ? identifier(in) : std::string();
        run.requestWithInfo(k, id, cost);
        break;
      }
    }
  }
  // A last full comparison, so that damage done after the script's last table check does not go
  // unnoticed.
  run.checkTable();
  RateLimiter::Stats s = rl.getStats();
  EXPECT_EQ_U("final totalRequests", m.total, s.totalRequests);
  EXPECT_EQ_U("final allowedRequests", m.allowed, s.allowedRequests);
  EXPECT_EQ_U("final blockedRequests", m.blocked, s.blockedRequests);
  EXPECT_EQ_U("final penalizedRequests", m.penalized, s.penalizedRequests);
  if (s.allowedRequests + s.blockedRequests != s.totalRequests) fail("allowed + blocked != total");
  // Destroying the limiter must destroy its storage exactly once. checkCalls has emptied the list
  // after the operations that may use the store, so a call made during destruction stands out.
  run.limiter.reset();
  EXPECT_EQ_I("storage destroyed with the limiter", m.hasStorage ? 1 : 0, run.storageDestroyed);
  if (!run.calls.empty()) fail("the limiter called its storage while being destroyed");
}

// The first run goes without tracing for speed. A run depends on nothing but its bytes, so a
// second one should fail at the same place, this time with the operations logged. The process
// aborts whether or not it does, which is how a fuzzer recognises a finding.
void runOne(const uint8_t* data, size_t size) {
  try {
    runScript(data, size);
  } catch (const Mismatch&) {
    gTrace = true;
    gLog.clear();
    try {
      runScript(data, size);
      fprintf(stderr, "mismatch did not reproduce with tracing on\n");
    } catch (const Mismatch& again) {
      fprintf(stderr, "\n==== limiter and model disagree ====\n%s>>> %s\n", gLog.c_str(), again.what.c_str());
    }
    abort();
  }
}

}  // namespace

// Returning at all means that limiter and model agreed, because a mismatch aborts. libFuzzer
// expects 0 here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runOne(data, size);
  return 0;
}

#ifdef RATEWARDEN_FUZZ_STANDALONE
// Replays inputs without libFuzzer: each argument is a file or a directory of
// files; `--random N` adds N random inputs (seed from `--seed S`); `--trace`
// prints the operations of each replayed file.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>

static void replayFile(const std::string& path, size_t& count) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Cleared for each file, so that --trace prints the operations of this one alone.
  gLog.clear();
  LLVMFuzzerTestOneInput(data.data(), data.size());
  if (gTrace) printf("== %s\n%s", path.c_str(), gLog.c_str());
  ++count;
}

static void replayPath(const std::string& path, size_t& count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    exit(2);
  }
  if (!S_ISDIR(st.st_mode)) return replayFile(path, count);
  DIR* dir = opendir(path.c_str());
  // The names are gathered and the directory closed before going deeper, so nested directories do
  // not pile up open handles. Names with a leading dot are skipped, which also keeps "." and ".."
  // from recursing for ever.
  std::vector<std::string> names;
  while (dirent* d = readdir(dir))
    if (d->d_name[0] != '.') names.push_back(d->d_name);
  closedir(dir);
  // readdir promises no order; sorting makes the files replay in the same sequence on each
  // machine.
  std::sort(names.begin(), names.end());
  for (auto& n : names) replayPath(path + "/" + n, count);
}

int main(int argc, char** argv) {
  size_t replayed = 0;
  uint64_t random = 0, seed = 1;
  // Paths are replayed as they are met, so --trace must come before the paths it is meant for. The
  // random inputs run after the loop, so --random and --seed may stand anywhere.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--random" && i + 1 < argc) random = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--trace") gTrace = true;
    else replayPath(a, replayed);
  }
  // The standard fixes this generator's output, so the same seed and count produce the same inputs
  // again under another compiler.
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf;
  for (uint64_t n = 0; n < random; ++n) {
    // Lengths run from 1 to 2048 bytes. The buffer is reused, and each byte is overwritten before
    // the run.
    buf.resize(1 + rng() % 2048);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  printf("replayed %zu inputs, ran %" PRIu64 " random inputs (seed %" PRIu64 "): no mismatch\n", replayed, random, seed);
  return 0;
}
#endif
