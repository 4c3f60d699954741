#include "storage/nats_storage.h"

#include <stdexcept>

#if RATEWARDEN_HAVE_NATS

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "storage/library_loading.h"

namespace ratewarden {

namespace {

// How long a change may keep losing races when no `timeoutMs` is given: the
// client library's own limit for one request.
constexpr int64_t kDefaultContentionMs = 5000;
constexpr int64_t kDefaultReconnectWaitMs = 2000;
// Waits after lost races grow from 1 ms and stop growing at 32 ms.
constexpr int kBackoffCapShift = 5;

// The server's default limit of one protocol line, and what the longest line
// about a key (a direct get: verb, the API subject naming the stream and the
// key's subject, the reply inbox, sizes) adds around the key and twice the
// bucket name: about 70 bytes, measured; the rest is room for the inbox to grow.
constexpr size_t kMaxControlLine = 4096;
constexpr size_t kLineOverhead = 128;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The characters the client library lets a key-value key hold (backslash
// included, which peers may already use), with no dot at either end and no
// two in a row (empty subject tokens). It checks the same before sending;
// checking here keeps that refusal apart from store failures.
bool isKeyByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == '\\' || c == '=' || c == '.';
}

constexpr int64_t kBucketTtlNs = 24LL * 60 * 60 * 1000 * 1000 * 1000;

std::string statusText(natsStatus s) { return NatsLoader::instance().natsStatus_GetText(s); }

// The server refuses a write whose expected revision is stale as an API error;
// a timeout or a lost connection gives other codes, and then the write may
// have happened, so it is not made again.
bool lostToAnotherWriter(natsStatus s) { return s == NATS_ERR; }

// The library refused the key itself, before sending anything.
bool refusedKey(natsStatus s) { return s == NATS_INVALID_ARG; }

bool startsWithTls(const std::string& url) {
  if (url.size() < 6) return false;
  std::string scheme = url.substr(0, 6);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "tls://";
}

constexpr const char kStoreFailed[] = "NATS request failed";

// Reads what std::stoll reads in base 10: leading blanks, a sign, digits up to
// the first non-digit. False for no digits or a value out of range.
bool parseCount(const std::string& text, int64_t& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  out = v;
  return true;
}

// The entry's text and revision; false (entry destroyed) when it has no value.
bool readEntry(kvEntry* entry, std::string& text, uint64_t& revision) {
  NatsLoader& lib = NatsLoader::instance();
  const void* value = lib.kvEntry_Value(entry);
  if (value == nullptr) {
    lib.kvEntry_Destroy(entry);
    return false;
  }
  text.assign(static_cast<const char*>(value), static_cast<size_t>(lib.kvEntry_ValueLen(entry)));
  revision = lib.kvEntry_Revision(entry);
  lib.kvEntry_Destroy(entry);
  return true;
}

std::vector<std::string> splitServers(const std::string& servers) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = servers.find(',', start);
    std::string item = servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (comma == std::string::npos && item.empty()) break;  // a trailing comma adds nothing
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    out.push_back(first == std::string::npos ? std::string() : item.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

NatsStorage::NatsStorage(const std::string& servers, const std::string& bucket,
                         const std::string& prefix, const std::string* credentials,
                         double timeoutMs)
    : NatsStorage([&] {
        NatsConnectionOptions o;
        o.servers = servers;
        o.bucket = bucket;
        o.prefix = prefix;
        if (credentials != nullptr) o.credentials = *credentials;
        o.timeoutMs = timeoutMs;
        return o;
      }()) {}

NatsStorage::NatsStorage(NatsConnectionOptions o)
    : bucket_(o.bucket), prefix_(o.prefix), failures_(o.onStoreError) {
  const double timeoutMs = o.timeoutMs;
  // Whole milliseconds, at least 1: the library counts in milliseconds.
  const int64_t limitMs = timeoutMs > 0 ? std::max<int64_t>(1, std::llround(std::min(timeoutMs, 9e15))) : 0;
  contentionBudgetMs_ = limitMs > 0 ? limitMs : kDefaultContentionMs;
  jitter_.seed(std::random_device()() ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  NatsLoader& lib = NatsLoader::instance();

  const std::vector<std::string> list = o.servers.empty() ? std::vector<std::string>() : splitServers(o.servers);
  bool secure = o.tls;
  for (const std::string& url : list) secure = secure || startsWithTls(url);

  // Entry points that only some options need: a library without one still
  // loads, and asking for its option fails here, before anything is made.
  constexpr const char* kLibrary = "NATS";
  if (!o.user.empty() || o.password.present()) {
    requireEntryPoint(lib.natsOptions_SetUserInfo, "nats.user", "natsOptions_SetUserInfo", kLibrary);
  }
  if (o.token.present()) requireEntryPoint(lib.natsOptions_SetToken, "nats.token", "natsOptions_SetToken", kLibrary);
  if (secure) {
    requireEntryPoint(lib.natsOptions_SetSecure, o.tls ? "nats.tls" : "a tls:// URL in nats.servers",
                      "natsOptions_SetSecure", kLibrary);
  }
  if (secure && !o.tlsCa.empty()) {
    requireEntryPoint(lib.natsOptions_LoadCATrustedCertificates, "nats.tls.ca",
                      "natsOptions_LoadCATrustedCertificates", kLibrary);
  }
  if (secure && !o.tlsCert.empty()) {
    requireEntryPoint(lib.natsOptions_LoadCertificatesChain, "nats.tls.cert",
                      "natsOptions_LoadCertificatesChain", kLibrary);
  }
  if (o.reconnectWaitMs) {
    requireEntryPoint(lib.natsOptions_SetReconnectWait, "nats.reconnectWaitMs", "natsOptions_SetReconnectWait",
                      kLibrary);
  }
  if (limitMs > 0) requireEntryPoint(lib.natsOptions_SetTimeout, "nats.timeoutMs", "natsOptions_SetTimeout", kLibrary);

  natsOptions* options = nullptr;
  natsStatus s = lib.natsOptions_Create(&options);
  if (s != NATS_OK) throw std::runtime_error("Failed to create NATS options: " + statusText(s));

  if (!list.empty()) {
    std::vector<const char*> urls;
    for (const std::string& url : list) urls.push_back(url.c_str());
    s = lib.natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
    if (s != NATS_OK) {
      lib.natsOptions_Destroy(options);
      throw std::runtime_error("Failed to set NATS servers: " + statusText(s));
    }
  }

  // Each failure below destroys the options before it throws.
  auto check = [&](natsStatus status, const char* what) {
    if (status == NATS_OK) return;
    lib.natsOptions_Destroy(options);
    throw std::runtime_error(std::string(what) + statusText(status));
  };

  if (!o.credentials.empty()) {
    check(lib.natsOptions_SetUserCredentialsFromFiles(options, o.credentials.c_str(), o.credentials.c_str()),
          "Failed to set NATS credentials: ");
  }
  if (!o.user.empty() || o.password.present()) {
    check(lib.natsOptions_SetUserInfo(options, o.user.c_str(),
                                      o.password.present() ? o.password.reveal().c_str() : nullptr),
          "Failed to set NATS user: ");
  }
  if (o.token.present()) {
    check(lib.natsOptions_SetToken(options, o.token.reveal().c_str()), "Failed to set NATS token: ");
  }
  // Secure is required, not preferred: a server that does not speak TLS fails
  // the connect instead of being spoken to in plaintext.
  if (secure) {
    check(lib.natsOptions_SetSecure(options, true), "Failed to require TLS: ");
    if (!o.tlsCa.empty()) {
      check(lib.natsOptions_LoadCATrustedCertificates(options, o.tlsCa.c_str()),
            "Failed to load the TLS CA file: ");
    }
    if (!o.tlsCert.empty()) {
      check(lib.natsOptions_LoadCertificatesChain(options, o.tlsCert.c_str(), o.tlsKey.c_str()),
            "Failed to load the TLS certificate and key: ");
    }
  }
  // Reconnect for as long as the storage lives: a library that gives up
  // leaves every later request refused after the server is back.
  if (lib.natsOptions_SetMaxReconnect != nullptr) {
    check(lib.natsOptions_SetMaxReconnect(options, -1), "Failed to set NATS reconnects: ");
  }
  if (lib.natsOptions_SetReconnectWait != nullptr) {
    check(lib.natsOptions_SetReconnectWait(options, o.reconnectWaitMs.value_or(kDefaultReconnectWaitMs)),
          "Failed to set NATS reconnect wait: ");
  }

  if (limitMs > 0) {
    s = lib.natsOptions_SetTimeout(options, limitMs);
    if (s != NATS_OK) {
      lib.natsOptions_Destroy(options);
      throw std::runtime_error("Failed to set NATS timeout: " + statusText(s));
    }
  }

  s = lib.natsConnection_Connect(&connection_, options);
  lib.natsOptions_Destroy(options);
  if (s != NATS_OK) {
    connection_ = nullptr;
    throw std::runtime_error("Failed to connect to NATS: " + statusText(s));
  }

  jsOptions jsOpts;
  s = lib.jsOptions_Init(&jsOpts);
  if (s != NATS_OK) {
    lib.natsConnection_Destroy(connection_);
    throw std::runtime_error("Failed to initialize jsOptions: " + statusText(s));
  }
  if (limitMs > 0) jsOpts.Wait = limitMs;  // every key-value request waits this long at most
  s = lib.natsConnection_JetStream(&jetStream_, connection_, &jsOpts);
  if (s != NATS_OK) {
    lib.natsConnection_Destroy(connection_);
    throw std::runtime_error("Failed to get JetStream context");
  }

  kvConfig config;
  s = lib.kvConfig_Init(&config);
  if (s != NATS_OK) {
    lib.jsCtx_Destroy(jetStream_);
    lib.natsConnection_Destroy(connection_);
    throw std::runtime_error("Failed to initialize kvConfig: " + statusText(s));
  }
  config.Bucket = bucket_.c_str();
  config.History = 1;
  config.TTL = kBucketTtlNs;

  if (lib.js_CreateKeyValue(&store_, jetStream_, &config) == NATS_OK) return;
  store_ = nullptr;
  s = lib.js_KeyValue(&store_, jetStream_, bucket_.c_str());
  if (s == NATS_OK) return;
  store_ = nullptr;
  lib.jsCtx_Destroy(jetStream_);
  lib.natsConnection_Destroy(connection_);
  throw std::runtime_error("Failed to create or bind to KV store '" + bucket_ + "'. Error: " + statusText(s));
}

NatsStorage::~NatsStorage() {
  NatsLoader& lib = NatsLoader::instance();
  if (store_ != nullptr) lib.kvStore_Destroy(store_);
  if (jetStream_ != nullptr) lib.jsCtx_Destroy(jetStream_);
  if (connection_ != nullptr) lib.natsConnection_Destroy(connection_);
}

StoreStats NatsStorage::storeStats() const {
  StoreStats stats = failures_.stats();
  NatsLoader& lib = NatsLoader::instance();
  natsStatistics* counts = nullptr;
  const bool counted = lib.natsStatistics_Create != nullptr && lib.natsConnection_GetStats != nullptr &&
                       lib.natsStatistics_GetCounts != nullptr && lib.natsStatistics_Destroy != nullptr;
  if (counted && connection_ != nullptr && lib.natsStatistics_Create(&counts) == NATS_OK) {
    uint64_t reconnects = 0;
    if (lib.natsConnection_GetStats(connection_, counts) == NATS_OK &&
        lib.natsStatistics_GetCounts(counts, nullptr, nullptr, nullptr, nullptr, &reconnects) == NATS_OK) {
      stats.reconnects = reconnects;
    }
    lib.natsStatistics_Destroy(counts);
  }
  return stats;
}

// Without the status call, every call goes to the library, which answers
// once its own time limit has passed.
bool NatsStorage::connected() const {
  const NatsLoader& lib = NatsLoader::instance();
  return lib.natsConnection_Status == nullptr || lib.natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

// Prefix + key with every ":" made "_". False for a key the server cannot
// carry, so that nothing is sent for it: a NUL (the C API would cut the key
// and merge it with another), a character the bucket refuses, or a length
// over what one protocol line holds (the server would close the connection).
bool NatsStorage::storeKey(const std::string& key, std::string& out) const {
  if (store_ == nullptr) return false;
  out = prefix_ + key;
  if (out.empty() || out.size() > maxStoreKeyBytes(bucket_)) return false;
  if (out.front() == '.' || out.back() == '.' || out.find("..") != std::string::npos) return false;
  for (char& c : out) {
    if (c == ':') c = '_';
    if (!isKeyByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Sleeps a random time up to 1 ms, doubled for each race lost in a row and
// capped, so that writers who keep meeting spread apart. False, without
// sleeping, once the time left is spent.
bool NatsStorage::waitAfterLostRace(int attempt, int64_t deadlineMs) {
  const int64_t left = deadlineMs - nowMs();
  if (left <= 0) return false;
  const int64_t ceilingUs = int64_t{1000} << std::min(attempt, kBackoffCapShift);
  const int64_t us = std::min<int64_t>(
      std::uniform_int_distribution<int64_t>(0, ceilingUs)(jitter_), left * 1000);
  std::this_thread::sleep_for(std::chrono::microseconds(us));
  return true;
}

bool NatsStorage::tryAcquire(const std::string& key, int64_t limit) {
  std::string k;
  if (!storeKey(key, k)) return false;
  if (!connected()) return failures_.decide(kStoreFailed);
  NatsLoader& lib = NatsLoader::instance();
  const int64_t deadline = nowMs() + contentionBudgetMs_;
  for (int attempt = 0;; ++attempt) {
    kvEntry* entry = nullptr;
    natsStatus s = lib.kvStore_Get(&entry, store_, k.c_str());
    uint64_t revision = 0;
    int64_t current = 0;
    if (s == NATS_NOT_FOUND) {
      if (entry != nullptr) lib.kvEntry_Destroy(entry);
      s = lib.kvStore_CreateString(&revision, store_, k.c_str(), std::to_string(limit).c_str());
      if (s == NATS_OK) {
        if (limit <= 0) return false;
        current = limit;
      } else if (!lostToAnotherWriter(s)) {  // else someone else created it: read theirs
        return refusedKey(s) ? false : failures_.decide(kStoreFailed);
      }
    } else if (s != NATS_OK) {
      if (entry != nullptr) lib.kvEntry_Destroy(entry);
      return refusedKey(s) ? false : failures_.decide(kStoreFailed);
    } else {
      std::string text;
      if (!readEntry(entry, text, revision)) return false;
      if (!parseCount(text, current) || current <= 0) return false;
    }
    if (s == NATS_OK) {
      s = lib.kvStore_UpdateString(nullptr, store_, k.c_str(), std::to_string(current - 1).c_str(), revision);
      if (s == NATS_OK) return true;
      // A write that timed out may have been stored: the token may be taken.
      if (s == NATS_TIMEOUT) return decideAnswerLost(failures_, kStoreFailed);
      if (!lostToAnotherWriter(s)) return failures_.decide(kStoreFailed);
    }
    if (!waitAfterLostRace(attempt, deadline)) return false;
  }
}

void NatsStorage::release(const std::string& key, int64_t count) {
  std::string k;
  if (!storeKey(key, k)) return;
  if (!connected()) failures_.fail(kStoreFailed);
  NatsLoader& lib = NatsLoader::instance();
  const int64_t deadline = nowMs() + contentionBudgetMs_;
  for (int attempt = 0;; ++attempt) {
    kvEntry* entry = nullptr;
    const natsStatus s = lib.kvStore_Get(&entry, store_, k.c_str());
    if (s != NATS_OK) {
      if (entry != nullptr) lib.kvEntry_Destroy(entry);
      if (s == NATS_NOT_FOUND || refusedKey(s)) return;  // a missing key is not created
      failures_.fail(kStoreFailed);
    }
    std::string text;
    uint64_t revision = 0;
    int64_t current = 0;
    int64_t next = 0;
    if (!readEntry(entry, text, revision) || !parseCount(text, current)) return;
    if (__builtin_add_overflow(current, count, &next)) return;
    const natsStatus u =
        lib.kvStore_UpdateString(nullptr, store_, k.c_str(), std::to_string(next).c_str(), revision);
    if (u == NATS_OK) return;
    if (!lostToAnotherWriter(u)) failures_.fail(kStoreFailed);
    if (!waitAfterLostRace(attempt, deadline)) return;
  }
}

void NatsStorage::reset(const std::string& key, int64_t count) {
  std::string k;
  if (!storeKey(key, k)) return;
  if (!connected()) failures_.fail(kStoreFailed);
  const std::string text = std::to_string(count);
  const natsStatus s =
      NatsLoader::instance().kvStore_Put(nullptr, store_, k.c_str(), text.data(), static_cast<int>(text.size()));
  if (s != NATS_OK && !refusedKey(s)) failures_.fail(kStoreFailed);
}

size_t NatsStorage::maxStoreKeyBytes(const std::string& bucket) {
  const size_t around = kLineOverhead + 2 * bucket.size();
  return around >= kMaxControlLine ? 0 : kMaxControlLine - around;
}

}  // namespace ratewarden

#else  // !RATEWARDEN_HAVE_NATS

namespace ratewarden {

NatsStorage::NatsStorage(const std::string&, const std::string&, const std::string&, const std::string*,
                         double)
    : NatsStorage(NatsConnectionOptions()) {}

NatsStorage::NatsStorage(NatsConnectionOptions o) : failures_(o.onStoreError) {
  throw std::runtime_error(
      "NATS support was not built: the NATS C client headers were missing when ratewarden was "
      "compiled. Install them (apt-get install libnats-dev) and run npm rebuild");
}

NatsStorage::~NatsStorage() = default;
bool NatsStorage::tryAcquire(const std::string&, int64_t) { return false; }
void NatsStorage::release(const std::string&, int64_t) {}
void NatsStorage::reset(const std::string&, int64_t) {}
StoreStats NatsStorage::storeStats() const { return failures_.stats(); }
size_t NatsStorage::maxStoreKeyBytes(const std::string&) { return 0; }

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_NATS
