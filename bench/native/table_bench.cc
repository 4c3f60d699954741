// The limiter table measured without Node.js in the way.
//
//   table_bench load <rounds>              present and absent lookups at 50, 75
//                                          and 95 % of a 2^20-slot table
//   table_bench calls <rounds>             the core's share of tryRequest and
//                                          getTokens at 10,000 and 1,000,000 keys
//   table_bench churn <cycles> <seconds>   create/use/remove cycles over 16,384
//                                          slots with 10,000 live keys
//   table_bench churnat <live> <slots> <cycles> <seconds> [rounds]
//                                          the same at a chosen load
//   table_bench crafted <keys>             keys built to share one hash under
//                                          the published fixed-seed hash, against
//                                          ordinary keys: create all, then
//                                          tryRequest each
//   table_bench growth <keys>              the longest single createLimiter or
//                                          tryRequest, in thread CPU time, while
//                                          a table grows from 1,024 slots
//   table_bench slotbytes                  address space and resident memory per
//                                          slot of a fresh 2^20-slot table
//   table_bench lists <identifiers>        the longest single addToBlacklist,
//                                          in thread CPU and wall time, while
//                                          a deny-list grows from empty
//
// Each prints one JSON object on stdout.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>

#include <ctime>

#include "core/key_hash.h"
#include "core/rate_limiter.h"

using ratewarden::RateLimiter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kPlenty = 1000000000000000LL;
constexpr int64_t kWindowMs = 3600000;

// A key in a caller's buffer, without allocating: prefix and decimal number.
struct KeyBuffer {
  char bytes[32];
  std::string_view make(const char* prefix, uint64_t n) {
    size_t p = std::strlen(prefix);
    std::memcpy(bytes, prefix, p);
    auto end = std::to_chars(bytes + p, bytes + sizeof bytes, n).ptr;
    return std::string_view(bytes, static_cast<size_t>(end - bytes));
  }
};

double nsSince(Clock::time_point t0, uint64_t calls) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps the compiler from dropping the work of a timed loop.
volatile int64_t sink;

int load(int rounds) {
  constexpr uint64_t kSlots = 1u << 20;
  constexpr uint64_t kCalls = 1u << 19;
  // The last level is the highest load the table keeps (it grows past 7/8).
  const double fills[] = {0.50, 0.65, 0.74};
  std::printf("{\"slots\":%llu,\"levels\":[", static_cast<unsigned long long>(kSlots));
  for (size_t f = 0; f < 3; f++) {
    auto live = static_cast<uint64_t>(fills[f] * kSlots);
    RateLimiter limiter(kSlots);
    std::vector<std::string> present;
    present.reserve(live);
    for (uint64_t i = 0; i < live; i++) {
      present.push_back("user:" + std::to_string(i));
      limiter.createLimiter(present.back(), kPlenty, kWindowMs, false, 0, 0, {});
    }
    std::vector<std::string> absent;
    for (uint64_t i = 0; i < 65536; i++) absent.push_back("none:" + std::to_string(i));
    std::mt19937_64 gen(42);
    std::vector<uint32_t> order(kCalls);
    for (auto& o : order) o = static_cast<uint32_t>(gen() % live);

    std::vector<double> tryNs, presentNs, absentNs;
    for (int r = 0; r < rounds; r++) {
      auto t0 = Clock::now();
      int64_t ok = 0;
      for (uint64_t i = 0; i < kCalls; i++) ok += limiter.tryRequest(present[order[i]], {});
      tryNs.push_back(nsSince(t0, kCalls));
      if (ok != static_cast<int64_t>(kCalls)) {
        std::fprintf(stderr, "a present key was refused\n");
        return 1;
      }
      t0 = Clock::now();
      for (uint64_t i = 0; i < kCalls; i++) ok += limiter.getTokens(present[order[i]]);
      presentNs.push_back(nsSince(t0, kCalls));
      t0 = Clock::now();
      for (uint64_t i = 0; i < kCalls; i++) ok += limiter.getTokens(absent[order[i] & 65535]);
      absentNs.push_back(nsSince(t0, kCalls));
      sink = ok;
    }
    std::printf("%s{\"fill\":%.2f,\"live\":%llu,\"capacity\":%llu,\"tryRequestNs\":%.1f,\"getTokensPresentNs\":%.1f,"
                "\"getTokensAbsentNs\":%.1f}",
                f ? "," : "", fills[f], static_cast<unsigned long long>(live),
                static_cast<unsigned long long>(limiter.capacity()), median(tryNs),
                median(presentNs), median(absentNs));
  }
  std::printf("]}\n");
  return 0;
}

// The core's own share of a call at the two pool sizes of the JavaScript
// rows: what is left of the budget once the binding has read the strings.
int calls(int rounds) {
  constexpr uint64_t kCalls = 1u << 20;
  const uint64_t pools[] = {10000, 1000000};
  std::printf("{\"pools\":[");
  for (size_t p = 0; p < 2; p++) {
    RateLimiter limiter(16384);
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < pools[p]; i++) {
      keys.push_back("user:" + std::to_string(i));
      limiter.createLimiter(keys.back(), kPlenty, kWindowMs, false, 0, 0, {});
    }
    std::vector<std::string> ids;
    for (int i = 0; i < 1024; i++) ids.push_back("10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255));
    std::mt19937_64 gen(42);
    std::vector<uint32_t> order(kCalls);
    for (auto& o : order) o = static_cast<uint32_t>(gen() % pools[p]);
    std::vector<double> tryNs, tryIdNs, tokensNs, clockNs;
    // The clock the limiter reads, so that the row is its share of the call.
    const ratewarden::Clock& clock = ratewarden::TscClock::instance();
    for (int r = 0; r < rounds; r++) {
      int64_t ok = 0;
      auto t0 = Clock::now();
      for (uint64_t i = 0; i < kCalls; i++) ok += limiter.tryRequest(keys[order[i]], {});
      tryNs.push_back(nsSince(t0, kCalls));
      t0 = Clock::now();
      for (uint64_t i = 0; i < kCalls; i++) ok += limiter.tryRequest(keys[order[i]], ids[i & 1023]);
      tryIdNs.push_back(nsSince(t0, kCalls));
      t0 = Clock::now();
      for (uint64_t i = 0; i < kCalls; i++) ok += limiter.getTokens(keys[order[i]]);
      tokensNs.push_back(nsSince(t0, kCalls));
      t0 = Clock::now();
      for (uint64_t i = 0; i < kCalls; i++) ok += clock.nowMs();
      clockNs.push_back(nsSince(t0, kCalls));
      sink = ok;
    }
    std::printf("%s{\"keys\":%llu,\"capacity\":%llu,\"tryRequestNs\":%.1f,\"tryRequestIdNs\":%.1f,"
                "\"getTokensNs\":%.1f,\"clockNs\":%.1f}",
                p ? "," : "", static_cast<unsigned long long>(pools[p]),
                static_cast<unsigned long long>(limiter.capacity()), median(tryNs), median(tryIdNs),
                median(tokensNs), median(clockNs));
  }
  std::printf("]}\n");
  return 0;
}

int churn(uint64_t cycles, double seconds) {
  constexpr uint64_t kSlots = 16384;
  constexpr uint64_t kLive = 10000;
  constexpr uint64_t kBlock = 100000;
  RateLimiter limiter(kSlots);
  KeyBuffer buf;
  for (uint64_t i = 0; i < kLive; i++) limiter.createLimiter(buf.make("c:", i), 10, 1000, false, 0, 0, {});

  std::vector<double> blocks;
  uint64_t done = 0;
  int64_t admitted = 0;
  auto start = Clock::now();
  bool stoppedEarly = false;
  while (done < cycles) {
    uint64_t n = std::min(kBlock, cycles - done);
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; i++) {
      uint64_t id = kLive + done + i;
      std::string_view fresh = buf.make("c:", id);
      limiter.createLimiter(fresh, 10, 1000, false, 0, 0, {});
      admitted += limiter.tryRequest(fresh, {});
      limiter.removeLimiter(buf.make("c:", id - kLive));
    }
    blocks.push_back(nsSince(t0, n));
    done += n;
    if (std::chrono::duration<double>(Clock::now() - start).count() > seconds && done < cycles) {
      stoppedEarly = true;
      break;
    }
  }
  sink = admitted;
  if (admitted != static_cast<int64_t>(done) || limiter.size() != kLive) {
    std::fprintf(stderr, "churn lost a key: %lld admitted of %llu, %llu live\n", static_cast<long long>(admitted),
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(limiter.size()));
    return 1;
  }
  // Start and end are the mean of the first and the last three blocks, so
  // that one noisy block does not decide the ratio.
  size_t k = std::min<size_t>(3, blocks.size());
  double first = 0, last = 0, worst = 0;
  for (size_t i = 0; i < k; i++) {
    first += blocks[i] / k;
    last += blocks[blocks.size() - 1 - i] / k;
  }
  for (double b : blocks) worst = std::max(worst, b);
  std::printf("{\"cycles\":%llu,\"requested\":%llu,\"stoppedEarly\":%s,\"slots\":%llu,\"capacity\":%llu,"
              "\"startNs\":%.1f,\"endNs\":%.1f,\"worstBlockNs\":%.1f,\"blockCycles\":%llu,"
              "\"seconds\":%.2f}\n",
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(cycles),
              stoppedEarly ? "true" : "false", static_cast<unsigned long long>(kSlots),
              static_cast<unsigned long long>(limiter.capacity()), first, last, worst,
              static_cast<unsigned long long>(kBlock),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// Create/use/remove cycles with `live` keys in a table started at `slots`:
// ns per cycle over the first and the last tenth of the cycles (each at
// least one table's worth of slots, so that every stage of the table's own
// upkeep falls into both). Stops at the time cap.
struct ChurnRun {
  double startNs = 0, endNs = 0, worstBlockNs = 0, seconds = 0;
  uint64_t done = 0, capacity = 0;
  bool stoppedEarly = false;
};

ChurnRun churnOnce(uint64_t live, uint64_t slots, uint64_t cycles, double seconds) {
  const uint64_t block = std::max<uint64_t>(1024, cycles / 100);
  RateLimiter limiter(slots);
  KeyBuffer buf;
  for (uint64_t i = 0; i < live; i++) limiter.createLimiter(buf.make("c:", i), 10, 1000, false, 0, 0, {});
  std::vector<double> blocks;
  ChurnRun run;
  int64_t admitted = 0;
  const auto start = Clock::now();
  auto overTime = [&] { return std::chrono::duration<double>(Clock::now() - start).count() > seconds; };
  while (run.done < cycles && !run.stoppedEarly) {
    const uint64_t n = std::min(block, cycles - run.done);
    const auto t0 = Clock::now();
    uint64_t i = 0;
    for (; i < n; i++) {
      const uint64_t id = live + run.done + i;
      limiter.createLimiter(buf.make("c:", id), 10, 1000, false, 0, 0, {});
      admitted += limiter.tryRequest(buf.make("n:", id), {});  // an unknown key: a miss
      admitted += limiter.tryRequest(buf.make("c:", id), {});
      limiter.removeLimiter(buf.make("c:", id - live));
      // A table that has gone slow must not hold the run past its cap.
      if ((i & 63) == 63 && overTime()) {
        run.stoppedEarly = true;
        ++i;
        break;
      }
    }
    blocks.push_back(nsSince(t0, i));
    run.done += i;
    if (run.done < cycles && overTime()) run.stoppedEarly = true;
  }
  sink = admitted;
  if (admitted != static_cast<int64_t>(run.done) || limiter.size() != live) {
    std::fprintf(stderr, "churn lost a key\n");
    std::exit(1);
  }
  const size_t k = std::max<size_t>(1, blocks.size() / 10);
  for (size_t i = 0; i < k; i++) {
    run.startNs += blocks[i] / k;
    run.endNs += blocks[blocks.size() - 1 - i] / k;
  }
  for (double b : blocks) run.worstBlockNs = std::max(run.worstBlockNs, b);
  run.capacity = limiter.capacity();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

int churnAt(uint64_t live, uint64_t slots, uint64_t cycles, double seconds, int rounds) {
  std::vector<ChurnRun> runs;
  std::vector<double> ratios;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; r++) {
    const double left = seconds - std::chrono::duration<double>(Clock::now() - start).count();
    runs.push_back(churnOnce(live, slots, cycles, std::max(1.0, left)));
    ratios.push_back(runs.back().endNs / runs.back().startNs);
    if (runs.back().stoppedEarly) break;
  }
  // The run whose ratio is the median of the rounds.
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  const double mid = sorted[sorted.size() / 2];
  const ChurnRun& m = runs[std::find(ratios.begin(), ratios.end(), mid) - ratios.begin()];
  std::printf("{\"live\":%llu,\"slots\":%llu,\"cycles\":%llu,\"requested\":%llu,\"stoppedEarly\":%s,"
              "\"rounds\":%zu,\"capacity\":%llu,\"startNs\":%.1f,\"endNs\":%.1f,\"worstBlockNs\":%.1f,"
              "\"seconds\":%.2f}\n",
              static_cast<unsigned long long>(live), static_cast<unsigned long long>(slots),
              static_cast<unsigned long long>(m.done), static_cast<unsigned long long>(cycles),
              m.stoppedEarly ? "true" : "false", runs.size(), static_cast<unsigned long long>(m.capacity),
              m.startNs, m.endNs, m.worstBlockNs, m.seconds);
  return 0;
}

// Inverts the published hash (MurmurHash3 x86-32 with its fixed seed) block
// by block: for any first block, a second block that brings the state to
// one target, so that every such 8-byte key hashes alike.
uint32_t inverse(uint32_t a) {
  uint32_t x = a;  // Newton's iteration: exact for odd numbers after 5 steps
  for (int i = 0; i < 5; i++) x *= 2 - a * x;
  return x;
}
uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
uint32_t rotr32(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }
uint32_t mixBlock(uint32_t k) { return rotl32(k * 0xcc9e2d51u, 15) * 0x1b873593u; }
uint32_t unmixBlock(uint32_t m) { return rotr32(m * inverse(0x1b873593u), 15) * inverse(0xcc9e2d51u); }
uint32_t stepState(uint32_t h, uint32_t block) { return rotl32(h ^ mixBlock(block), 13) * 5 + 0xe6546b64u; }

std::vector<std::string> collidingKeys(size_t n) {
  const uint32_t seed = 0x12345678u;
  const uint32_t target = stepState(stepState(seed, 0x41414141u), 0x41414141u);
  const uint32_t beforeLast = rotr32((target - 0xe6546b64u) * inverse(5), 13);
  static const char kPrintable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> keys;
  for (uint64_t i = 0; keys.size() < n; i++) {
    char first[4];
    uint64_t x = i;
    for (char& c : first) {
      c = kPrintable[x % 62];
      x /= 62;
    }
    uint32_t b1;
    std::memcpy(&b1, first, 4);
    const uint32_t b2 = unmixBlock(beforeLast ^ stepState(seed, b1));
    std::string key(first, 4);
    key.append(reinterpret_cast<const char*>(&b2), 4);
    keys.push_back(std::move(key));
  }
  return keys;
}

double createThenRequest(const std::vector<std::string>& keys) {
  RateLimiter limiter(16384);
  const auto t0 = Clock::now();
  for (const auto& k : keys) limiter.createLimiter(k, kPlenty, kWindowMs, false, 0, 0, {});
  int64_t ok = 0;
  for (const auto& k : keys) ok += limiter.tryRequest(k, {});
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (ok != static_cast<int64_t>(keys.size())) {
    std::fprintf(stderr, "a key was refused\n");
    std::exit(1);
  }
  return ms;
}

int crafted(size_t n) {
  const std::vector<std::string> flood = collidingKeys(n);
  const uint32_t h = ratewarden::keyHash(flood[0]);
  for (const auto& k : flood) {
    if (ratewarden::keyHash(k) != h) {
      std::fprintf(stderr, "a crafted key does not collide\n");
      return 1;
    }
  }
  std::vector<std::string> plain;
  KeyBuffer buf;
  for (size_t i = 0; i < n; i++) plain.emplace_back(buf.make("o", 10000000 + i));  // 9 bytes
  const double plainMs = createThenRequest(plain);
  const double floodMs = createThenRequest(flood);
  std::printf("{\"keys\":%zu,\"publishedHash\":\"0x%08x\",\"ordinaryMs\":%.1f,\"craftedMs\":%.1f,"
              "\"craftedUsPerKey\":%.2f}\n",
              n, h, plainMs, floodMs, floodMs * 1000 / static_cast<double>(n));
  return 0;
}

int64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Every createLimiter and one tryRequest after each, timed one by one in
// thread CPU time (what the call itself cost, not what other threads took of
// the machine meanwhile).
int growth(uint64_t keys) {
  RateLimiter limiter(1024);
  KeyBuffer buf;
  std::mt19937_64 gen(7);
  int64_t worstCreate = 0, worstRequest = 0;
  uint64_t worstCreateAt = 0, over100us = 0;
  const auto wall0 = Clock::now();
  for (uint64_t i = 0; i < keys; i++) {
    std::string_view k = buf.make("g:", i);
    int64_t t0 = threadCpuNs();
    limiter.createLimiter(k, kPlenty, kWindowMs, false, 0, 0, {});
    int64_t t1 = threadCpuNs();
    if (t1 - t0 > worstCreate) {
      worstCreate = t1 - t0;
      worstCreateAt = i;
    }
    over100us += t1 - t0 > 100000;
    k = buf.make("g:", gen() % (i + 1));
    t0 = threadCpuNs();
    const bool ok = limiter.tryRequest(k, {});
    t1 = threadCpuNs();
    worstRequest = std::max(worstRequest, t1 - t0);
    over100us += t1 - t0 > 100000;
    if (!ok) {
      std::fprintf(stderr, "a key was refused\n");
      return 1;
    }
  }
  // The machine's own floor for one such call: the worst first write to a
  // fresh page of memory, which no table that grows can avoid.
  const size_t probeBytes = size_t(256) << 20;
  char* probe = static_cast<char*>(mmap(nullptr, probeBytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  int64_t worstFault = 0;
  if (probe != MAP_FAILED) {
    for (size_t off = 0; off < probeBytes; off += 4096) {
      const int64_t t0 = threadCpuNs();
      probe[off] = 1;
      worstFault = std::max(worstFault, threadCpuNs() - t0);
    }
    munmap(probe, probeBytes);
  }
  std::printf("{\"keys\":%llu,\"capacity\":%llu,\"worstCreateUs\":%.1f,\"worstCreateAtKey\":%llu,"
              "\"worstRequestUs\":%.1f,\"callsOver100us\":%llu,\"pageFaultWorstUs\":%.1f,\"seconds\":%.1f}\n",
              static_cast<unsigned long long>(keys), static_cast<unsigned long long>(limiter.capacity()),
              worstCreate / 1000.0, static_cast<unsigned long long>(worstCreateAt), worstRequest / 1000.0,
              static_cast<unsigned long long>(over100us), worstFault / 1000.0,
              std::chrono::duration<double>(Clock::now() - wall0).count());
  return 0;
}

// Addresses added to a deny-list one by one, each timed in thread CPU time
// (the call's own cost) and in wall time (what a caller waited).
int lists(uint64_t count) {
  RateLimiter limiter(1024);
  char id[32];
  int64_t worstCpu = 0, worstWall = 0;
  uint64_t worstCpuAt = 0, over100us = 0;
  const auto wall0 = Clock::now();
  for (uint64_t i = 0; i < count; i++) {
    const int n = std::snprintf(id, sizeof id, "10.%u.%u.%u", unsigned(i >> 16 & 255), unsigned(i >> 8 & 255),
                                unsigned(i & 255));
    const auto w0 = Clock::now();
    const int64_t t0 = threadCpuNs();
    limiter.addToBlacklist(std::string_view(id, size_t(n)));
    const int64_t t1 = threadCpuNs();
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - w0).count();
    if (t1 - t0 > worstCpu) {
      worstCpu = t1 - t0;
      worstCpuAt = i;
    }
    worstWall = std::max(worstWall, wall);
    over100us += t1 - t0 > 100000;
  }
  if (!limiter.isBlacklisted("10.0.0.0") || limiter.isBlacklisted("10.0.0.0.1")) {
    std::fprintf(stderr, "the list is wrong\n");
    return 1;
  }
  std::printf("{\"identifiers\":%llu,\"worstCpuUs\":%.1f,\"worstCpuAt\":%llu,\"worstWallUs\":%.1f,"
              "\"callsOver100us\":%llu,\"seconds\":%.2f}\n",
              static_cast<unsigned long long>(count), worstCpu / 1000.0, static_cast<unsigned long long>(worstCpuAt),
              worstWall / 1000.0, static_cast<unsigned long long>(over100us),
              std::chrono::duration<double>(Clock::now() - wall0).count());
  return 0;
}

// Pages of the process: [address space, resident].
std::pair<uint64_t, uint64_t> pages() {
  unsigned long long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) size = resident = 0;
    std::fclose(f);
  }
  return {size, resident};
}

int slotBytes() {
  constexpr uint64_t kSlots = 1u << 20;
  const uint64_t page = 4096;
  const auto before = pages();
  RateLimiter limiter(kSlots);
  const auto after = pages();
  std::printf("{\"slots\":%llu,\"capacity\":%llu,\"bytesPerSlot\":%.1f,\"residentPerSlot\":%.1f}\n",
              static_cast<unsigned long long>(kSlots), static_cast<unsigned long long>(limiter.capacity()),
              static_cast<double>((after.first - before.first) * page) / kSlots,
              static_cast<double>((after.second - before.second) * page) / kSlots);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "churnat") == 0) {
    return churnAt(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                   std::strtoull(argv[4], nullptr, 10), std::atof(argv[5]), argc > 6 ? std::atoi(argv[6]) : 5);
  }
  if (argc >= 2 && std::strcmp(argv[1], "crafted") == 0) {
    return crafted(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000);
  }
  if (argc >= 2 && std::strcmp(argv[1], "growth") == 0) {
    return growth(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8000000);
  }
  if (argc >= 2 && std::strcmp(argv[1], "slotbytes") == 0) return slotBytes();
  if (argc >= 2 && std::strcmp(argv[1], "lists") == 0) {
    return lists(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000);
  }
  if (argc >= 2 && std::strcmp(argv[1], "load") == 0) return load(argc > 2 ? std::atoi(argv[2]) : 5);
  if (argc >= 2 && std::strcmp(argv[1], "calls") == 0) return calls(argc > 2 ? std::atoi(argv[2]) : 5);
  if (argc >= 2 && std::strcmp(argv[1], "churn") == 0) {
    uint64_t cycles = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000;
    double seconds = argc > 3 ? std::atof(argv[3]) : 120;
    return churn(cycles, seconds);
  }
  std::fprintf(stderr,
               "usage: table_bench load [rounds] | calls [rounds] | churn [cycles] [seconds] |\n"
               "       churnat live slots cycles seconds | crafted [keys] | growth [keys] | slotbytes |\n"
               "       lists [identifiers]\n");
  return 2;
}
