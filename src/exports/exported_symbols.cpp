#include "exports/exported_symbols.h"

#include <dlfcn.h>

#include <memory>
#include <string>

#include "panics/panics.h"

namespace vantelo::exports {
namespace {

// The object file that defines `address`, by its load base.
const void* defining_object(const void* address) {
  Dl_info info;
  return address != nullptr && ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Looks `name` up from this library's own handle: the library first, then
// its dependencies, so a name it does not define is found in the C library.
void check_defined_here(void* self, const void* self_base, const char* name) {
  if (defining_object(::dlsym(self, name)) != self_base) {
    panics::panic(std::string("Exported symbol ") + name + " is not defined by the profiler's library");
  }
}

void check_has_next(const char* name) {
  if (::dlsym(RTLD_NEXT, name) == nullptr) panics::panic(std::string("Failed to load ") + name + "()");
}

}  // namespace

void check_exported_symbols() {
  Dl_info self_info;
  if (::dladdr(reinterpret_cast<const void*>(&check_exported_symbols), &self_info) == 0) {
    panics::panic("Failed to find the profiler's own library");
  }
  // Already loaded: this only takes a reference, dropped again on return.
  const std::unique_ptr<void, int (*)(void*)> handle(::dlopen(self_info.dli_fname, RTLD_NOLOAD | RTLD_LAZY), ::dlclose);
  if (handle == nullptr) panics::panic("Failed to find the profiler's own library");
  void* self = handle.get();
#define VANTELO_CHECK_DEFINED(name) check_defined_here(self, self_info.dli_fbase, #name);
#define VANTELO_CHECK_HAS_NEXT(name) check_has_next(#name);
  VANTELO_INTERPOSED_SYMBOLS(VANTELO_CHECK_DEFINED)
  VANTELO_OWN_SYMBOLS(VANTELO_CHECK_DEFINED)
  VANTELO_PYTHON_INTERPOSED_SYMBOLS(VANTELO_CHECK_DEFINED)
  VANTELO_INTERPOSED_SYMBOLS(VANTELO_CHECK_HAS_NEXT)
#undef VANTELO_CHECK_DEFINED
#undef VANTELO_CHECK_HAS_NEXT
}

}  // namespace vantelo::exports
