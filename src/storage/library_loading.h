#ifndef RATEWARDEN_STORAGE_LIBRARY_LOADING_H
#define RATEWARDEN_STORAGE_LIBRARY_LOADING_H

#include <dlfcn.h>

#include <string>
#include <vector>

// Text of a version macro of a client header, for the soname to open.
#define RATEWARDEN_STRINGIFY2(x) #x
#define RATEWARDEN_STRINGIFY(x) RATEWARDEN_STRINGIFY2(x)

namespace ratewarden {

// The first library of `paths` that the dynamic loader opens, in order, or
// null. Lazy binding only: the client libraries are never linked, and their
// entry points are looked up one by one afterwards.
inline void* openFirstLibrary(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) return handle;
  }
  return nullptr;
}

// Stores the entry point `name` of `handle` in `slot`, or null when absent.
template <typename Fn>
void resolveEntryPoint(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_LIBRARY_LOADING_H
