// What one clock reading costs, for each source the limiter could read.
//
//   clock_bench <rounds>
//
// Prints one JSON object on stdout: per source, the median ns per reading
// over the rounds, plus the resolution of CLOCK_MONOTONIC_COARSE (a source
// is only usable when it stays within 1 ms of CLOCK_MONOTONIC) and whether
// the TSC clock calibrated on this machine.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define HAVE_TSC 1
#else
#define HAVE_TSC 0
#endif

#include "core/clock.h"

namespace {

constexpr int kReads = 1 << 22;
volatile int64_t sink;

int64_t msOf(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) / 1000000;
}

template <class Read>
double nsPerRead(Read read) {
  const auto t0 = std::chrono::steady_clock::now();
  int64_t sum = 0;
  for (int i = 0; i < kReads; i++) sum += read();
  const auto t1 = std::chrono::steady_clock::now();
  sink = sum;
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kReads;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const ratewarden::TscClock& tsc = ratewarden::TscClock::instance();
  // Let it calibrate (one span of plain readings), bounded.
  for (int i = 0; i < 10000000 && !tsc.readsTsc(); i++) tsc.nowMs();
  // Through the interface, as the limiter calls it.
  const ratewarden::Clock& steady = ratewarden::SteadyClock::instance();
  const ratewarden::Clock& chosen = tsc;

  struct Row {
    const char* id;
    double (*run)(const ratewarden::Clock&, const ratewarden::Clock&);
    std::vector<double> ns;
  };
  std::vector<Row> rows = {
      {"steadyClock", [](const ratewarden::Clock& s, const ratewarden::Clock&) { return nsPerRead([&] { return s.nowMs(); }); }, {}},
      {"clockGettimeMonotonic", [](const ratewarden::Clock&, const ratewarden::Clock&) { return nsPerRead([] { return msOf(CLOCK_MONOTONIC); }); }, {}},
      {"clockGettimeCoarse", [](const ratewarden::Clock&, const ratewarden::Clock&) { return nsPerRead([] { return msOf(CLOCK_MONOTONIC_COARSE); }); }, {}},
#if HAVE_TSC
      {"rdtsc", [](const ratewarden::Clock&, const ratewarden::Clock&) { return nsPerRead([] { return int64_t(__rdtsc()); }); }, {}},
      {"lfenceRdtsc", [](const ratewarden::Clock&, const ratewarden::Clock&) { return nsPerRead([] { _mm_lfence(); return int64_t(__rdtsc()); }); }, {}},
#endif
      {"tscClock", [](const ratewarden::Clock&, const ratewarden::Clock& c) { return nsPerRead([&] { return c.nowMs(); }); }, {}},
      {"tscClockExact", [](const ratewarden::Clock&, const ratewarden::Clock& c) { return nsPerRead([&] { return c.exactNowMs(); }); }, {}},
  };
  for (int r = 0; r < rounds; r++)
    for (auto& row : rows) row.ns.push_back(row.run(steady, chosen));

  timespec res;
  clock_getres(CLOCK_MONOTONIC_COARSE, &res);
  std::printf("{\"coarseResolutionNs\":%lld,\"tscCalibrated\":%s,\"rows\":{",
              static_cast<long long>(res.tv_sec * 1000000000LL + res.tv_nsec), tsc.readsTsc() ? "true" : "false");
  for (size_t i = 0; i < rows.size(); i++) std::printf("%s\"%s\":%.1f", i ? "," : "", rows[i].id, median(rows[i].ns));
  std::printf("}}\n");
  return 0;
}
