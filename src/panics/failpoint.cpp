// Failpoints: named places where a panic can be injected from the
// environment, to exercise the containment.
//
// VANTELO_FAILPOINT fires only once the panic hook is installed (before that
// it disables every failpoint, including FAILPOINT_PREINIT).
// VANTELO_FAILPOINT_PREINIT fires whether or not the hook exists.
// Each variable is read once, at the first check.
#include <cstring>
#include <optional>
#include <string>

#include "panics/panics.h"
#include "util/env.h"

namespace vantelo::panics {
namespace {

struct Failpoints {
  std::optional<std::string> failpoint;
  std::optional<std::string> preinit;
};

const Failpoints& failpoints() {
  static const Failpoints f{util::env_var("VANTELO_FAILPOINT"), util::env_var("VANTELO_FAILPOINT_PREINIT")};
  return f;
}

}  // namespace

void failpoint(const char* name) {
  const Failpoints& f = failpoints();
  if (f.failpoint) {
    if (!PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire)) return;
    if (*f.failpoint == name) panic(std::string("Failpoint injected: ") + name);
  }
  if (f.preinit && *f.preinit == name) panic(std::string("Failpoint injected: ") + name);
}

}  // namespace vantelo::panics
