#include "lib/curl.h"

#include "vantelo/util/shared_object.h"

namespace vantelo::storage_client {
namespace {

util::Result<Curl> load() {
  return util::load_shared_object<Curl>(CURL_LIBRARY, [](util::SymbolResolver& r, Curl& t) {
    r.resolve("curl_global_init", t.global_init);
    r.resolve("curl_easy_init", t.easy_init);
    r.resolve("curl_easy_setopt", t.easy_setopt);
    r.resolve("curl_easy_perform", t.easy_perform);
    r.resolve("curl_easy_getinfo", t.easy_getinfo);
    r.resolve("curl_easy_cleanup", t.easy_cleanup);
    r.resolve("curl_easy_strerror", t.easy_strerror);
    r.resolve("curl_slist_append", t.slist_append);
    r.resolve("curl_slist_free_all", t.slist_free_all);
    // curl_global_init is not thread-safe: it runs here, inside the one-time
    // initialisation of the table, before any request can be made.
    if (r.ok() && t.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) r.fail("curl_global_init failed");
  });
}

}  // namespace

util::Result<const Curl*> curl() {
  // Never destroyed: a detached registration thread may still use it while
  // the process exits.
  static const auto* loaded = new util::Result<Curl>(load());
  if (*loaded) return &loaded->value();
  return loaded->error();
}

}  // namespace vantelo::storage_client
