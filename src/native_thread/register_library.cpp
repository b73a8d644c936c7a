// Where a library's "non-python-thread" function gets its id: the same fixed
// hash as every Python function, announced to the state thread with an empty
// line table, so all threads of one library share one frame in every process
// of a run.
//
// Interim until the Python function ids are available here: a fixed-seed hash
// of the file name and the same announcement.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "memory/api/send_to_state_thread.h"
#include "native_thread/native_thread.h"

namespace vantelo::native_thread {

FunctionId register_library_function(const std::string& library) {
  std::string key = library;
  key.push_back('\0');
  key += NON_PYTHON_THREAD_FUNCTION;
  const FunctionId id(XXH3_64bits_withSeed(key.data(), key.size(), 0x6e61746976652d74ULL));
  memory::api::UPDATE_STATE->register_function(id, library, NON_PYTHON_THREAD_FUNCTION, memtrack::Linetable{});
  return id;
}

}  // namespace vantelo::native_thread
