// stopped_lock_holder NAME: takes the lock of the host table NAME and stops
// itself holding it, for the JavaScript test of a stopped holder. Built from
// the same core sources as the add-on, so that it sees the same layout.
#include <cstdio>

#include "stopped_lock_holder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stopped_lock_holder NAME\n");
    return 2;
  }
  return ratewarden::testing::holdHostTableLockStopped(argv[1]);
}
