#ifndef RATEWARDEN_TEST_CORE_TEST_SUPPORT_H
#define RATEWARDEN_TEST_CORE_TEST_SUPPORT_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/rate_limiter.h"
#include "storage/distributed_storage.h"

namespace ratewarden::testing {

// A clock that moves only when the test says so.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start = 1'000'000) : now_(start) {}
  int64_t nowMs() const override { return now_; }
  void set(int64_t ms) { now_ = ms; }
  void advance(int64_t ms) { now_ += ms; }

 private:
  int64_t now_;
};

// Records every call, and answers as the test tells it to.
class FakeStorage final : public DistributedStorage {
 public:
  // kThrow: the store was not reached; kLost: reached, its answer lost.
  enum class Answer { kTrue, kFalse, kThrow, kLost };

  struct Call {
    std::string op;
    std::string key;
    int64_t amount;
    bool operator==(const Call& o) const { return op == o.op && key == o.key && amount == o.amount; }
  };

  bool tryAcquire(const std::string& key, int64_t limit) override {
    calls.push_back({"tryAcquire", key, limit});
    if (acquireAnswer == Answer::kThrow) throw std::runtime_error("store down");
    if (acquireAnswer == Answer::kLost) throw StoreAnswerLost("no answer in time");
    return acquireAnswer == Answer::kTrue;
  }
  void release(const std::string& key, int64_t count) override {
    calls.push_back({"release", key, count});
    if (throwOnWrite) throw std::runtime_error("store down");
  }
  void reset(const std::string& key, int64_t count) override {
    calls.push_back({"reset", key, count});
    if (throwOnWrite) throw 42;  // not even a std::exception
  }

  Answer acquireAnswer = Answer::kTrue;
  bool throwOnWrite = false;
  std::vector<Call> calls;
};

inline std::ostream& operator<<(std::ostream& os, const FakeStorage::Call& c) {
  return os << c.op << "(" << c.key << ", " << c.amount << ")";
}

// A limiter on a fake clock, with a fake storage it keeps a handle to.
struct LimiterFixture {
  explicit LimiterFixture(bool withStorage = false, uint64_t bucketCount = 1024) {
    std::unique_ptr<DistributedStorage> owned;
    if (withStorage) {
      auto s = std::make_unique<FakeStorage>();
      storage = s.get();
      owned = std::move(s);
    }
    limiter = std::make_unique<RateLimiter>(bucketCount, std::move(owned), clock);
  }

  FakeClock clock;
  FakeStorage* storage = nullptr;
  std::unique_ptr<RateLimiter> limiter;
};

}  // namespace ratewarden::testing

#endif  // RATEWARDEN_TEST_CORE_TEST_SUPPORT_H
