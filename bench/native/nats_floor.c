// One NATS key-value get followed by one revision-conditional update, timed
// per pair: the two round trips that taking a shared token needs, with
// nothing else around them.
//
//   nats_floor <url> <bucket> <key> <pairs> <warm-up pairs>
//
// Prints one JSON line with the latencies in microseconds.
#include <nats/nats.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Opens or creates the bucket, stores a large counter under the key, then runs get-and-update
// pairs one after another on one connection, first untimed and then timed. Each pair writes the
// counter back one lower, building on the value and revision it has just read. The timed latencies
// are sorted before the quantiles and the maximum are taken.
static double nowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int byValue(const void* a, const void* b) {
  // Subtracting and returning an int would turn differences below one microsecond into 0.
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double quantile(const double* sorted, int n, double q) {
  // Interpolates between neighbouring ranks: n = 4 and q = 0.99 give pos 2.97, so the result lies
  // 97 % of the way from sorted[2] to sorted[3].
  double pos = (n - 1) * q;
  int lo = (int)pos;
  int hi = lo + 1 < n ? lo + 1 : lo;
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

// One get and one conditional update; 0 when both succeeded.
static int takeOne(kvStore* kv, const char* key) {
  kvEntry* e = NULL;
  if (kvStore_Get(&e, kv, key) != NATS_OK) return 1;
  long long value = atoll(kvEntry_ValueString(e));
  uint64_t rev = kvEntry_Revision(e);
  // The value string belongs to the entry, so the number and the revision are taken out first.
  kvEntry_Destroy(e);
  char text[32];
  snprintf(text, sizeof text, "%lld", value - 1);
  uint64_t newRev = 0;
  // Refused when another client has written the key since the get; that counts as a failure and is
  // not retried.
  return kvStore_UpdateString(&newRev, kv, key, text, rev) == NATS_OK ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: nats_floor <url> <bucket> <key> <pairs> <warm-up pairs>\n");
    return 2;
  }
  const char* url = argv[1];
  const char* bucket = argv[2];
  const char* key = argv[3];
  int pairs = atoi(argv[4]);
  int warmup = atoi(argv[5]);

  natsConnection* nc = NULL;
  jsCtx* js = NULL;
  kvStore* kv = NULL;
  natsStatus s = natsConnection_ConnectTo(&nc, url);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, NULL);
  // A failed lookup leaves s at NATS_OK, so the create call alone decides the outcome.
  if (s == NATS_OK && js_KeyValue(&kv, js, bucket) != NATS_OK) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = bucket;
    cfg.History = 1;
    s = js_CreateKeyValue(&kv, js, &cfg);
  }
  if (s == NATS_OK) {
    uint64_t rev = 0;
    s = kvStore_PutString(&rev, kv, key, "1000000000000000");
  }
  if (s != NATS_OK) {
    fprintf(stderr, "nats_floor: %s\n", natsStatus_GetText(s));
    return 1;
  }

  int failures = 0;
  // Warm-up latencies are dropped, but warm-up failures still count in the output and the exit
  // status.
  for (int i = 0; i < warmup; i++) failures += takeOne(kv, key);
  double* us = malloc(sizeof(double) * (size_t)pairs);
  double total = 0;
  for (int i = 0; i < pairs; i++) {
    double t0 = nowUs();
    failures += takeOne(kv, key);
    us[i] = nowUs() - t0;
    total += us[i];
  }
  qsort(us, (size_t)pairs, sizeof(double), byValue);
  printf("{\"pairs\":%d,\"failures\":%d,\"meanUs\":%.2f,\"p50Us\":%.2f,\"p99Us\":%.2f,\"maxUs\":%.2f}\n", pairs,
         failures, total / pairs, quantile(us, pairs, 0.5), quantile(us, pairs, 0.99), us[pairs - 1]);
  free(us);

  kvStore_Destroy(kv);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return failures ? 1 : 0;
}
