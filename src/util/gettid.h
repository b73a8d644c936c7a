#pragma once
// The kernel thread id, the one the thread-creation registry, the Python
// thread registry and the sampler all key threads by.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace vantelo::performance::linux {

// The raw system call: no caching, so it is right in a forked child too.
inline std::uint64_t gettid() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

}  // namespace vantelo::performance::linux
