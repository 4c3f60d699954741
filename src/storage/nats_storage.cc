#include "storage/nats_storage.h"

#include <stdexcept>

#if RATEWARDEN_HAVE_NATS

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace ratewarden {

namespace {

// Attempts at one conditional change before it is given up. Losing a race
// means another writer made progress, so a few rounds settle any contention
// between a handful of processes.
constexpr int kMaxAttempts = 10;

constexpr int64_t kBucketTtlNs = 24LL * 60 * 60 * 1000 * 1000 * 1000;

std::string statusText(natsStatus s) { return NatsLoader::instance().natsStatus_GetText(s); }

// The server refuses a write whose expected revision is stale as an API error;
// a timeout or a lost connection gives other codes, and then the write may
// have happened, so it is not made again.
bool lostToAnotherWriter(natsStatus s) { return s == NATS_ERR; }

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
    : bucket_(bucket), prefix_(prefix) {
  // Whole milliseconds, at least 1: the library counts in milliseconds.
  const int64_t limitMs = timeoutMs > 0 ? std::max<int64_t>(1, std::llround(std::min(timeoutMs, 9e15))) : 0;
  NatsLoader& lib = NatsLoader::instance();

  natsOptions* options = nullptr;
  natsStatus s = lib.natsOptions_Create(&options);
  if (s != NATS_OK) throw std::runtime_error("Failed to create NATS options: " + statusText(s));

  if (!servers.empty()) {
    const std::vector<std::string> list = splitServers(servers);
    std::vector<const char*> urls;
    for (const std::string& url : list) urls.push_back(url.c_str());
    s = lib.natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
    if (s != NATS_OK) {
      lib.natsOptions_Destroy(options);
      throw std::runtime_error("Failed to set NATS servers: " + statusText(s));
    }
  }

  if (credentials != nullptr && !credentials->empty()) {
    s = lib.natsOptions_SetUserCredentialsFromFiles(options, credentials->c_str(), credentials->c_str());
    if (s != NATS_OK) {
      lib.natsOptions_Destroy(options);
      throw std::runtime_error("Failed to set NATS credentials: " + statusText(s));
    }
  }

  if (limitMs > 0 && lib.natsOptions_SetTimeout != nullptr) {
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

// Prefix + key with every ":" made "_". False for a key the C API cannot carry
// whole (a NUL would cut it and so merge it with another key).
bool NatsStorage::storeKey(const std::string& key, std::string& out) const {
  if (store_ == nullptr) return false;
  out = prefix_ + key;
  if (out.find('\0') != std::string::npos) return false;
  for (char& c : out) {
    if (c == ':') c = '_';
  }
  return true;
}

bool NatsStorage::tryAcquire(const std::string& key, int64_t limit) {
  std::string k;
  if (!storeKey(key, k)) return false;
  NatsLoader& lib = NatsLoader::instance();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    kvEntry* entry = nullptr;
    natsStatus s = lib.kvStore_Get(&entry, store_, k.c_str());
    uint64_t revision = 0;
    int64_t current = 0;
    if (s == NATS_NOT_FOUND) {
      if (entry != nullptr) lib.kvEntry_Destroy(entry);
      s = lib.kvStore_CreateString(&revision, store_, k.c_str(), std::to_string(limit).c_str());
      if (s != NATS_OK) {
        if (lostToAnotherWriter(s)) continue;  // someone else created it: read theirs
        return false;
      }
      if (limit <= 0) return false;
      current = limit;
    } else if (s != NATS_OK) {
      if (entry != nullptr) lib.kvEntry_Destroy(entry);
      return false;
    } else {
      std::string text;
      if (!readEntry(entry, text, revision)) return false;
      if (!parseCount(text, current) || current <= 0) return false;
    }
    s = lib.kvStore_UpdateString(nullptr, store_, k.c_str(), std::to_string(current - 1).c_str(), revision);
    if (s == NATS_OK) return true;
    if (!lostToAnotherWriter(s)) return false;
  }
  return false;
}

void NatsStorage::release(const std::string& key, int64_t count) {
  std::string k;
  if (!storeKey(key, k)) return;
  NatsLoader& lib = NatsLoader::instance();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    kvEntry* entry = nullptr;
    const natsStatus s = lib.kvStore_Get(&entry, store_, k.c_str());
    if (s != NATS_OK) {  // a missing key is not created
      if (entry != nullptr) lib.kvEntry_Destroy(entry);
      return;
    }
    std::string text;
    uint64_t revision = 0;
    int64_t current = 0;
    int64_t next = 0;
    if (!readEntry(entry, text, revision) || !parseCount(text, current)) return;
    if (__builtin_add_overflow(current, count, &next)) return;
    const natsStatus u =
        lib.kvStore_UpdateString(nullptr, store_, k.c_str(), std::to_string(next).c_str(), revision);
    if (u == NATS_OK || !lostToAnotherWriter(u)) return;
  }
}

void NatsStorage::reset(const std::string& key, int64_t count) {
  std::string k;
  if (!storeKey(key, k)) return;
  const std::string text = std::to_string(count);
  NatsLoader::instance().kvStore_Put(nullptr, store_, k.c_str(), text.data(), static_cast<int>(text.size()));
}

}  // namespace ratewarden

#else  // !RATEWARDEN_HAVE_NATS

namespace ratewarden {

NatsStorage::NatsStorage(const std::string&, const std::string&, const std::string&, const std::string*,
                         double) {
  throw std::runtime_error(
      "NATS support was not built: the NATS C client headers were missing when ratewarden was "
      "compiled. Install them (apt-get install libnats-dev) and run npm rebuild");
}

NatsStorage::~NatsStorage() = default;
bool NatsStorage::tryAcquire(const std::string&, int64_t) { return false; }
void NatsStorage::release(const std::string&, int64_t) {}
void NatsStorage::reset(const std::string&, int64_t) {}

}  // namespace ratewarden

#endif  // RATEWARDEN_HAVE_NATS
