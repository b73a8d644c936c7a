// Where a library's "non-python-thread" function gets its id: the same fixed
// hash as every Python function, announced to the state thread with an empty
// line table, so all threads of one library share one frame in every process
// of a run.
#include "native_thread/native_thread.h"
#include "python/function_ids.h"

namespace vantelo::native_thread {

FunctionId register_library_function(const std::string& library) {
  return python::calculate_and_register_function_id(library, NON_PYTHON_THREAD_FUNCTION, 0, memtrack::Linetable{});
}

}  // namespace vantelo::native_thread
