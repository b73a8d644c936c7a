// The exported pthread_create: binds in place of the C library's for the
// whole process because the library is preloaded. See native_thread.h.
#include <pthread.h>

#include "exports/exported_symbols.h"
#include "native_thread/native_thread.h"

VANTELO_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*),
                                  void* argument) {
  return vantelo::native_thread::create_thread(thread, attr, start_routine, argument);
}
