#include "storage/redis_storage.h"

#include <stdexcept>

#if RATEWARDEN_HAVE_HIREDIS

#include <sys/time.h>

#include <chrono>
#include <cmath>

#include "storage/redis_loader.h"

namespace ratewarden {

namespace {

// A missing key is created holding the limit; a positive count loses one
// token. Sent whole with every call, never registered on the server.
constexpr const char kAcquireScript[] = R"(
            local key = KEYS[1]
            local max_tokens = tonumber(ARGV[1])
            
            -- Get current tokens, initialize if not exists
            local current = redis.call('GET', key)
            if not current then
                redis.call('SET', key, max_tokens)
                current = max_tokens
            end
            current = tonumber(current)
            
            -- Try to acquire a token
            if current > 0 then
                redis.call('DECRBY', key, 1)
                return 1
            end
            return 0
        )";

// Other processes may run the same script: keep it to the byte.
static_assert(sizeof(kAcquireScript) == 581, "the token script is 580 bytes");

constexpr int64_t kReconnectIntervalMs = 1000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

timeval toTimeval(double ms) {
  const long long us = std::llround(ms * 1000.0);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

[[noreturn]] void commandFailed() { throw std::runtime_error("Redis command failed"); }

}  // namespace

RedisStorage::RedisStorage(const std::string& host, int port, const std::string& prefix,
                           double timeoutMs)
    : prefix_(prefix), host_(host), port_(port), timeoutMs_(timeoutMs) {
  RedisLoader::instance().load();
  lastConnectMs_ = nowMs();
  redisContext* c = connect();
  if (c == nullptr) throw std::runtime_error("Redis connection error: Cannot allocate redis context");
  if (c->err != 0) {
    std::string text = c->errstr;
    RedisLoader::instance().redisFree(c);
    throw std::runtime_error("Redis connection error: " + text);
  }
  context_ = c;
}

RedisStorage::~RedisStorage() {
  if (context_ != nullptr) RedisLoader::instance().redisFree(context_);
}

redisContext* RedisStorage::connect() {
  RedisLoader& lib = RedisLoader::instance();
  if (!(timeoutMs_ > 0) || !std::isfinite(timeoutMs_)) return lib.redisConnect(host_.c_str(), port_);
  const timeval tv = toTimeval(timeoutMs_);
  redisContext* c = lib.redisConnectWithTimeout(host_.c_str(), port_, tv);
  if (c != nullptr && c->err == 0 && lib.redisSetTimeout != nullptr) lib.redisSetTimeout(c, tv);
  return c;
}

void RedisStorage::ensureConnected() {
  if (context_ != nullptr) return;
  const int64_t now = nowMs();
  if (now - lastConnectMs_ < kReconnectIntervalMs) commandFailed();
  lastConnectMs_ = now;
  redisContext* c = connect();
  if (c == nullptr) commandFailed();
  if (c->err != 0) {
    RedisLoader::instance().redisFree(c);
    commandFailed();
  }
  context_ = c;
}

redisReply* RedisStorage::takeReply(void* reply) {
  if (reply != nullptr) return static_cast<redisReply*>(reply);
  // hiredis leaves a context without a reply in its failed state for good;
  // drop it so that a later call connects afresh.
  RedisLoader::instance().redisFree(context_);
  context_ = nullptr;
  commandFailed();
}

bool RedisStorage::tryAcquire(const std::string& key, int64_t limit) {
  ensureConnected();
  const std::string storeKey = prefix_ + key;
  RedisLoader& lib = RedisLoader::instance();
  redisReply* reply = takeReply(lib.redisCommand(context_, "EVAL %s 1 %b %lld", kAcquireScript,
                                                 storeKey.data(), storeKey.size(),
                                                 static_cast<long long>(limit)));
  const bool taken = reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
  lib.freeReplyObject(reply);
  return taken;
}

void RedisStorage::release(const std::string& key, int64_t count) {
  ensureConnected();
  const std::string storeKey = prefix_ + key;
  RedisLoader& lib = RedisLoader::instance();
  lib.freeReplyObject(takeReply(lib.redisCommand(context_, "INCRBY %b %lld", storeKey.data(),
                                                 storeKey.size(), static_cast<long long>(count))));
}

void RedisStorage::reset(const std::string& key, int64_t count) {
  ensureConnected();
  const std::string storeKey = prefix_ + key;
  RedisLoader& lib = RedisLoader::instance();
  lib.freeReplyObject(takeReply(lib.redisCommand(context_, "SET %b %lld", storeKey.data(),
                                                 storeKey.size(), static_cast<long long>(count))));
}

}  // namespace ratewarden

#else  // !RATEWARDEN_HAVE_HIREDIS

namespace ratewarden {

RedisStorage::RedisStorage(const std::string&, int, const std::string&, double) : port_(0), timeoutMs_(0) {
  throw std::runtime_error(
      "Redis support was not built: the hiredis headers were missing when ratewarden was compiled. "
      "Install them (apt-get install libhiredis-dev) and run npm rebuild");
}

RedisStorage::~RedisStorage() = default;
bool RedisStorage::tryAcquire(const std::string&, int64_t) { return false; }
void RedisStorage::release(const std::string&, int64_t) {}
void RedisStorage::reset(const std::string&, int64_t) {}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_HIREDIS
