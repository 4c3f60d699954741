// The storages as built when the client headers were missing: construction
// says what is missing and how to get it, not that the library is not found.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "storage/nats_storage.h"
#include "storage/redis_storage.h"

namespace ratewarden {
namespace {

template <typename Build>
std::string constructionError(Build build) {
  try {
    build();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(UnbuiltStorage, ConstructionSaysHowToGetTheSupport) {
  EXPECT_EQ(constructionError([] { RedisStorage s("127.0.0.1", 6379, "rl:"); }),
            "Redis support was not built: the hiredis headers were missing when ratewarden was compiled. "
            "Install them (apt-get install libhiredis-dev) and run npm rebuild");
  EXPECT_EQ(constructionError([] { NatsStorage s("", "rate-limits", "rl_", nullptr); }),
            "NATS support was not built: the NATS C client headers were missing when ratewarden was "
            "compiled. Install them (apt-get install libnats-dev) and run npm rebuild");
}

}  // namespace
}  // namespace ratewarden
