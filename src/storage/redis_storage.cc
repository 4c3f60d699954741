#include "storage/redis_storage.h"

#include <cerrno>
#include <stdexcept>

#if RATEWARDEN_HAVE_HIREDIS

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "storage/library_loading.h"
#include "storage/redis_error_reply.h"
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
// poll() counts in an int of milliseconds; the binding refuses more.
constexpr double kMaxTimeoutMs = 2147483647.0;

constexpr const char kCommandFailed[] = "Redis command failed";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

timeval toTimeval(double ms) {
  const long long us = std::llround(std::min(ms, kMaxTimeoutMs) * 1000.0);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// The error code of an error reply: its first word. Never the whole text,
// which for AUTH could in principle echo what was sent.
std::string errorCode(const redisReply* reply) {
  const std::string text(reply->str, reply->len);
  return text.substr(0, text.find(' '));
}

}  // namespace

RedisStorage::RedisStorage(RedisConnectionOptions options)
    : options_(std::move(options)), failures_(options_.onStoreError) {
  RedisLoader::instance().load();
  if (options_.timeoutMs > 0 && std::isfinite(options_.timeoutMs)) {
    requireEntryPoint(RedisLoader::instance().redisSetTimeout, "redis.timeoutMs", "redisSetTimeout", "hiredis");
  }
  lastConnectMs_ = nowMs();
  std::string error;
  context_ = open(error);
  if (context_ == nullptr) throw std::runtime_error("Redis connection error: " + error);
}

RedisStorage::~RedisStorage() {
  if (context_ != nullptr) RedisLoader::instance().redisFree(context_);
}

// A connected, authenticated context on the asked database, or null with
// `error` saying why (without any secret).
redisContext* RedisStorage::open(std::string& error) {
  RedisLoader& lib = RedisLoader::instance();
  redisContext* c = nullptr;
  const double ms = options_.timeoutMs;
  if (ms > 0 && std::isfinite(ms)) {
    const timeval tv = toTimeval(ms);
    c = lib.redisConnectWithTimeout(options_.host.c_str(), options_.port, tv);
    if (c != nullptr && c->err == 0 && lib.redisSetTimeout != nullptr) lib.redisSetTimeout(c, tv);
  } else {
    c = lib.redisConnect(options_.host.c_str(), options_.port);
  }
  if (c == nullptr) {
    error = "Cannot allocate redis context";
    return nullptr;
  }
  if (c->err != 0) {
    error = c->errstr;
    lib.redisFree(c);
    return nullptr;
  }

  // Sends one handshake command; false with `error` set when it is refused.
  auto step = [&](redisReply* reply, const std::string& what, bool withText) {
    if (reply == nullptr) {
      error = what + " got no reply: " + std::string(c->errstr);
      return false;
    }
    const bool refused = reply->type == REDIS_REPLY_ERROR;
    if (refused) {
      error = what + " failed: " + (withText ? std::string(reply->str, reply->len) : errorCode(reply));
    }
    lib.freeReplyObject(reply);
    return !refused;
  };

  bool ok = true;
  if (options_.password.present()) {
    const std::string& password = options_.password.reveal();
    void* reply = options_.username.empty()
                      ? lib.redisCommand(c, "AUTH %b", password.data(), password.size())
                      : lib.redisCommand(c, "AUTH %b %b", options_.username.data(),
                                         options_.username.size(), password.data(), password.size());
    ok = step(static_cast<redisReply*>(reply), "authentication", false);
  }
  if (ok && options_.db) {
    const long long db = static_cast<long long>(*options_.db);
    ok = step(static_cast<redisReply*>(lib.redisCommand(c, "SELECT %lld", db)),
              "SELECT " + std::to_string(db), true);
  }
  if (!ok) {
    lib.redisFree(c);
    return nullptr;
  }
  return c;
}

bool RedisStorage::ensureConnected() {
  if (context_ != nullptr) return true;
  const int64_t now = nowMs();
  if (now - lastConnectMs_ < kReconnectIntervalMs) return false;
  lastConnectMs_ = now;
  std::string ignored;
  context_ = open(ignored);
  if (context_ == nullptr) return false;
  failures_.reconnected();
  return true;
}

void RedisStorage::drop() {
  RedisLoader::instance().redisFree(context_);
  context_ = nullptr;
}

// The reply of a command, or null when the store failed to give one worth
// reading: no reply at all (hiredis leaves such a context failed for good, so
// it is dropped), or an error reply about the server rather than the key.
redisReply* RedisStorage::exchange(void* raw) {
  if (raw == nullptr) {
    drop();
    return nullptr;
  }
  redisReply* reply = static_cast<redisReply*>(raw);
  if (reply->type != REDIS_REPLY_ERROR) return reply;
  const RedisErrorKind kind = classifyRedisError(std::string_view(reply->str, reply->len));
  if (kind == RedisErrorKind::kKey) return reply;
  RedisLoader::instance().freeReplyObject(reply);
  if (kind == RedisErrorKind::kStoreMoved) {
    drop();
    lastConnectMs_ = nowMs();  // the usual pace, as after a lost connection
  }
  return nullptr;
}

bool RedisStorage::tryAcquire(const std::string& key, int64_t limit) {
  if (!ensureConnected()) return failures_.decide(kCommandFailed);
  const std::string storeKey = options_.prefix + key;
  RedisLoader& lib = RedisLoader::instance();
  void* raw = lib.redisCommand(context_, "EVAL %s 1 %b %lld", kAcquireScript, storeKey.data(), storeKey.size(),
                               static_cast<long long>(limit));
  // A read that timed out leaves a script that may have run: the token may be taken.
  const bool answerLost = raw == nullptr && context_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
  redisReply* reply = exchange(raw);
  if (reply == nullptr) return answerLost ? decideAnswerLost(failures_, kCommandFailed) : failures_.decide(kCommandFailed);
  const bool taken = reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
  lib.freeReplyObject(reply);
  return taken;
}

void RedisStorage::release(const std::string& key, int64_t count) {
  if (!ensureConnected()) failures_.fail(kCommandFailed);
  const std::string storeKey = options_.prefix + key;
  RedisLoader& lib = RedisLoader::instance();
  redisReply* reply = exchange(lib.redisCommand(context_, "INCRBY %b %lld", storeKey.data(),
                                                storeKey.size(), static_cast<long long>(count)));
  if (reply == nullptr) failures_.fail(kCommandFailed);
  lib.freeReplyObject(reply);
}

void RedisStorage::reset(const std::string& key, int64_t count) {
  if (!ensureConnected()) failures_.fail(kCommandFailed);
  const std::string storeKey = options_.prefix + key;
  RedisLoader& lib = RedisLoader::instance();
  redisReply* reply = exchange(lib.redisCommand(context_, "SET %b %lld", storeKey.data(),
                                                storeKey.size(), static_cast<long long>(count)));
  if (reply == nullptr) failures_.fail(kCommandFailed);
  lib.freeReplyObject(reply);
}

}  // namespace ratewarden

#else  // !RATEWARDEN_HAVE_HIREDIS

namespace ratewarden {

RedisStorage::RedisStorage(RedisConnectionOptions options)
    : options_(std::move(options)), failures_(options_.onStoreError) {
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

namespace ratewarden {

RedisStorage::RedisStorage(const std::string& host, int port, const std::string& prefix, double timeoutMs)
    : RedisStorage([&] {
        RedisConnectionOptions o;
        o.host = host;
        o.port = port;
        o.prefix = prefix;
        o.timeoutMs = timeoutMs;
        return o;
      }()) {}

}  // namespace ratewarden
