#pragma once
// Opening a shared object when it is first needed and resolving a table of
// typed function pointers from it.
//
// The preloaded library may depend on nothing beyond the C and C++ runtimes
// when it is loaded, so the libraries behind optional features (compression,
// encryption, HTTPS) are opened with dlopen on first use instead. Each
// feature keeps its own table and its own once-only initialisation; this is
// only the loading.
#include <string>
#include <utility>

#include "vantelo/util/result.h"

namespace vantelo::util {

// Resolves the symbols of one opened shared object into typed slots,
// remembering the first failure; later resolve() calls after a failure do
// nothing. Not thread-safe: used inside one one-time initialisation.
class SymbolResolver {
 public:
  explicit SymbolResolver(void* handle) : handle_(handle) {}

  template <class Fn>
  void resolve(const char* name, Fn& slot) {
    if (void* p = lookup(name)) slot = reinterpret_cast<Fn>(p);
  }
  // Records a failure of the table's own set-up (an init function's result).
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void* lookup(const char* name);

  void* handle_;
  std::string error_;
};

namespace detail {
// dlopen, or nullptr with the reason in *error.
void* open_shared_object(const char* library, std::string* error);
void close_shared_object(void* handle);
Error load_error(const char* library, const std::string& why);
}  // namespace detail

// Opens `library` (RTLD_NOW | RTLD_LOCAL) and runs fill(resolver, table).
// On success the library stays open for the life of the process; on any
// failure it is closed again and the error reads
// "could not load <library>: <reason>".
template <class Table, class Fill>
Result<Table> load_shared_object(const char* library, Fill fill) {
  std::string why;
  void* handle = detail::open_shared_object(library, &why);
  if (handle == nullptr) return detail::load_error(library, why);
  Table table{};
  SymbolResolver resolver(handle);
  fill(resolver, table);
  if (!resolver.ok()) {
    detail::close_shared_object(handle);
    return detail::load_error(library, resolver.error());
  }
  return table;
}

}  // namespace vantelo::util
