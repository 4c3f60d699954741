// The limiter table measured without Node.js in the way.
//
//   table_bench load <rounds>              present and absent lookups at 50, 75
//                                          and 95 % of a 2^20-slot table
//   table_bench calls <rounds>             the core's share of tryRequest and
//                                          getTokens at 10,000 and 1,000,000 keys
//   table_bench churn <cycles> <seconds>   create/use/remove cycles over 16,384
//                                          slots with 10,000 live keys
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
    const ratewarden::Clock& clock = ratewarden::SteadyClock::instance();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "load") == 0) return load(argc > 2 ? std::atoi(argv[2]) : 5);
  if (argc >= 2 && std::strcmp(argv[1], "calls") == 0) return calls(argc > 2 ? std::atoi(argv[2]) : 5);
  if (argc >= 2 && std::strcmp(argv[1], "churn") == 0) {
    uint64_t cycles = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000;
    double seconds = argc > 3 ? std::atof(argv[3]) : 120;
    return churn(cycles, seconds);
  }
  std::fprintf(stderr, "usage: table_bench load [rounds] | calls [rounds] | churn [cycles] [seconds]\n");
  return 2;
}
