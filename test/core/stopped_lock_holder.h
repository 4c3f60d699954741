#ifndef RATEWARDEN_TEST_CORE_STOPPED_LOCK_HOLDER_H
#define RATEWARDEN_TEST_CORE_STOPPED_LOCK_HOLDER_H

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/host_table.h"
#include "core/shared_memory.h"

namespace ratewarden::testing {

// Takes the structural lock of the host table `name` as its creators take it
// (the mutex, then its holder's pid in the header) and stops itself with
// SIGSTOP: a holder caught inside the lock by construction, not by stopping a
// busy process at a random moment, which on a loaded machine may take any
// number of tries. Continued, it gives the lock back and returns 0; killed
// while stopped, it leaves the lock to be recovered. Anything else is a line
// on stderr and a non-zero result.
inline int holdHostTableLockStopped(const std::string& name) {
  auto memory = SharedMemory::openExisting(name);
  if (memory == nullptr || memory->size() < HostTable::kHeaderBytes) {
    std::fprintf(stderr, "no host table '%s' to hold\n", name.c_str());
    return 2;
  }
  auto* header = static_cast<HostTableHeader*>(memory->data());
  // The test takes care that the lock is free; waiting would only hide a mistake.
  const int rc = pthread_mutex_trylock(&header->lock);
  if (rc != 0) {
    std::fprintf(stderr, "cannot take the lock of '%s': %s\n", name.c_str(), std::strerror(rc));
    return 3;
  }
  __atomic_store_n(&header->lockHolder, int32_t(getpid()), __ATOMIC_RELEASE);
  raise(SIGSTOP);
  __atomic_store_n(&header->lockHolder, int32_t(0), __ATOMIC_RELEASE);
  pthread_mutex_unlock(&header->lock);
  return 0;
}

}  // namespace ratewarden::testing

#endif  // RATEWARDEN_TEST_CORE_STOPPED_LOCK_HOLDER_H
