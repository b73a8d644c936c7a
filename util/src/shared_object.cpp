/*
 * Wraps the dynamic loader for load_shared_object, turning a failed open or symbol lookup into
 * text that load_error places after the library's name.
 */
#include "vantelo/util/shared_object.h"

#include <dlfcn.h>

namespace vantelo::util {

void* SymbolResolver::lookup(const char* name) {
  if (!error_.empty()) return nullptr;
  void* p = dlsym(handle_, name);
  if (p == nullptr) {
    // Reading dlerror() also clears it, so the result is kept and tested for null before use.
    const char* why = dlerror();
    error_ = why != nullptr ? why : std::string("missing symbol ") + name;
  }
  return p;
}

namespace detail {

void* open_shared_object(const char* library, std::string* error) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call; RTLD_LOCAL keeps the
  // library's symbols from satisfying other objects' references.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "dlopen failed";
  }
  return handle;
}

void close_shared_object(void* handle) { dlclose(handle); }

Error load_error(const char* library, const std::string& why) {
  return Error(std::string("could not load ") + library + ": " + why);
}

}  // namespace detail
}  // namespace vantelo::util
