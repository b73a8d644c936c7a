#include "lib/curl.h"

#include <dlfcn.h>

namespace vantelo::storage_client {
namespace {

template <class Fn>
void resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  if (!error.empty()) return;
  void* p = dlsym(handle, name);
  if (p == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : std::string("missing symbol ") + name;
    return;
  }
  slot = reinterpret_cast<Fn>(p);
}

std::variant<Curl, std::string> load() {
  Curl t{};
  std::string error;
  void* handle = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "dlopen failed";
  } else {
    resolve(handle, "curl_global_init", t.global_init, error);
    resolve(handle, "curl_easy_init", t.easy_init, error);
    resolve(handle, "curl_easy_setopt", t.easy_setopt, error);
    resolve(handle, "curl_easy_perform", t.easy_perform, error);
    resolve(handle, "curl_easy_getinfo", t.easy_getinfo, error);
    resolve(handle, "curl_easy_cleanup", t.easy_cleanup, error);
    resolve(handle, "curl_easy_strerror", t.easy_strerror, error);
    resolve(handle, "curl_slist_append", t.slist_append, error);
    resolve(handle, "curl_slist_free_all", t.slist_free_all, error);
    // curl_global_init is not thread-safe: it runs here, inside the one-time
    // initialisation of the table, before any request can be made.
    if (error.empty() && t.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "curl_global_init failed";
    if (!error.empty()) dlclose(handle);
  }
  if (!error.empty()) return std::string("could not load ") + CURL_LIBRARY + ": " + error;
  return t;
}

}  // namespace

std::variant<const Curl*, std::string> curl() {
  // Never destroyed: a detached registration thread may still use it while
  // the process exits.
  static const auto* loaded = new std::variant<Curl, std::string>(load());
  if (const auto* t = std::get_if<Curl>(loaded)) return t;
  return std::get<std::string>(*loaded);
}

}  // namespace vantelo::storage_client
