#pragma once
// Small RAII helpers over the raw CPython C API, shared by the extension
// modules. Everything here requires the interpreter lock.
#include <Python.h>

#include <string>
#include <utility>

#include "python_api/api_compat.h"

namespace vantelo::py {

// Owns one strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}  // steals
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Turns the interpreter's cyclic garbage collection off, if it is on and the
// calling thread is one of the profiler's with a descriptor table of its
// own; true if it did (resume_collection() turns it back on). A collection
// runs the finalisers of whatever program objects it frees on the thread
// that happens to trigger it: a file or socket the program let go would
// then be closed by its number in the profiler's table, closing one of the
// profiler's files instead (the report's archive, a checkpoint) and leaving
// the program's open.
bool pause_collection_on_profiler_thread();
void resume_collection();

// Holds the interpreter lock for its lifetime (nests when already held), and
// on a profiler thread no garbage collection runs meanwhile (see above).
// Taking it after finalisation ends the thread with pthread_exit (see
// AllowThreads): callers must not be noexcept nor swallow that unwind.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()), collection_paused_(pause_collection_on_profiler_thread()) {}
  ~Gil() {
    if (collection_paused_) resume_collection();
    PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
  bool collection_paused_;
};

// Releases the interpreter lock for its lifetime.
//
// The destructor may not return: taking the lock back after the interpreter
// has finalised ends the thread with pthread_exit, whose forced unwind must
// leave through this destructor (hence noexcept(false)).
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() noexcept(false) { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// The pending exception, if any, taken out of the interpreter for the
// lifetime of this guard and put back by its destructor (also when a forced
// unwind passes through), so that code which raises and clears errors of its
// own runs in between without losing or replacing it.
class SavedException {
 public:
  SavedException() : saved_(python::compat::fetch_exception()) {}
  ~SavedException() { python::compat::restore_exception(saved_); }
  SavedException(const SavedException&) = delete;
  SavedException& operator=(const SavedException&) = delete;

 private:
  python::compat::PendingException saved_;
};

// Takes the pending exception out of the interpreter as an exception
// instance (normalised); empty when none is pending.
Ref take_exception();

// The definition of one of our extension modules: single-phase
// initialisation, no per-module state, `methods` ending with an all-null
// entry. Both tables are statics that outlive the module.
inline PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* methods) {
  return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
}

// A METH_VARARGS | METH_KEYWORDS function as the method table stores it.
inline PyCFunction with_keywords(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A new strong reference to `o` (Py_NewRef of newer interpreters).
inline PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

// The exception that internal failures (panics) surface as in Python.
PyObject* panic_exception_type();

// Compiles `source` and evaluates it with `globals` and `locals`; a new
// reference to the result, or null with the Python exception set. Every
// snippet goes through here rather than PyRun_String: that one clears the
// interpreter's record of a KeyboardInterrupt the program did not catch, so a
// snippet run at exit (the end of the job) would turn the program's exit by
// SIGINT into status 1.
PyObject* eval_source(const char* source, PyObject* globals, PyObject* locals);

// Runs a fixed snippet of source text in a fresh, empty namespace.
// On failure returns false, clears the Python exception and puts its text
// into `error` (when given).
bool run_snippet(const char* source, std::string* error);

// Text of the current Python exception (and clears it).
std::string fetch_exception_text();

}  // namespace vantelo::py
