#ifndef RATEWARDEN_STORAGE_LIBRARY_LOADING_H
#define RATEWARDEN_STORAGE_LIBRARY_LOADING_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Text of a version macro of a client header, for the soname to open.
#define RATEWARDEN_STRINGIFY2(x) #x
#define RATEWARDEN_STRINGIFY(x) RATEWARDEN_STRINGIFY2(x)

namespace ratewarden {

// No usable client library. what() is the fixed text that callers match;
// hint() is the advice for whoever installs the add-on (what was found, the
// release it was built for, what to install or rebuild), which the binding
// hands to JavaScript as the error's `hint`.
class LibraryNotFound : public std::runtime_error {
 public:
  LibraryNotFound(const std::string& message, std::string hint)
      : std::runtime_error(message), hint_(std::move(hint)) {}
  const std::string& hint() const noexcept { return hint_; }

 private:
  std::string hint_;
};

// The first library of `paths` that the dynamic loader opens, in order, or
// null, with `opened` set to its path. Lazy binding only: the client
// libraries are never linked, and their entry points are looked up one by
// one afterwards.
inline void* openFirstLibrary(const std::vector<std::string>& paths, std::string& opened) {
  for (const std::string& path : paths) {
    if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) {
      opened = path;
      return handle;
    }
  }
  return nullptr;
}

// Stores the entry point `name` of `handle` in `slot`, or null when absent.
// A required name that is absent is added to `missing`; optional names pass
// no list.
template <typename Fn>
void resolveEntryPoint(void* handle, const char* name, Fn& slot, std::string* missing = nullptr) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (slot == nullptr && missing != nullptr) {
    if (!missing->empty()) *missing += ", ";
    *missing += name;
  }
}

// For an option that only an optional entry point serves: asking for it of
// a library without that entry point is an error that names both.
template <typename Fn>
void requireEntryPoint(Fn slot, const char* option, const char* name, const char* library) {
  if (slot == nullptr) {
    throw std::runtime_error(std::string(option) + " needs " + name + ", which the loaded " + library +
                             " library does not export");
  }
}

inline bool isPathOf(const std::string& path, const std::string& soname) {
  return path == soname || (path.size() > soname.size() && path[path.size() - soname.size() - 1] == '/' &&
                            path.compare(path.size() - soname.size(), soname.size(), soname) == 0);
}

// The advice behind a loader's message: `found` says what was opened and why
// it was not taken (empty when nothing opened). The runtime package is
// Debian's name for the soname (libhiredis.so.0.14 is in libhiredis0.14).
inline std::string libraryHint(const std::string& found, const std::string& soname, const char* library,
                               const char* devPackage) {
  const size_t so = soname.find(".so.");
  const std::string runtimePackage =
      so == std::string::npos ? soname : soname.substr(0, so) + soname.substr(so + 4);
  std::string hint = found.empty() ? std::string() : found + ". ";
  hint += "ratewarden was built for " + soname + ": to run a prebuilt add-on, the runtime package is enough (apt-get install " +
          runtimePackage + "). With another release of " + library + " installed, install its development package (" +
          devPackage + ") and run npm rebuild ratewarden, which builds the add-on for that release.";
  return hint;
}

}  // namespace ratewarden

#endif  // RATEWARDEN_STORAGE_LIBRARY_LOADING_H
