// What rendering a report needs from the interpreter: source lines (through
// linecache, so notebook cells and zipped modules work) and notebook display
// names for file names. Both run on the state thread during a dump, taking
// the interpreter lock, which the thread waiting for the dump has released.
#include <Python.h>

#include <mutex>

#include "memtrack/src/linecache/line_cacher.h"
#include "python_api/pyutil.h"
#include "state_thread/function_registry.h"
#include "util/logging.h"

namespace vantelo::state_thread {
namespace {

thread_local bool LOOKUPS_OFF = false;

// Off on this thread for now, or given up for good in every thread.
bool lookups_allowed() { return !LOOKUPS_OFF && !interpreter_given_up_for_good(); }

// A notebook cell's code is compiled under a file name of the shell's
// choosing (a temporary file's, or "<ipython-input-...>"); the shell keeps
// which cell each name came from. Cells show as "cell [3]" (as in "cell
// [3]:12 load"), the cell's execution count in brackets as the notebook
// shows it; other names the shell formats are its parts joined by spaces.
// IPython 8 formats a cell as ("Cell", "In[3]"), older ones differently, so
// the cell's number is read from the shell's map itself where there is one.
constexpr const char* NOTEBOOK_NAMES_SNIPPET =
    "\n"
    "result = {}\n"
    "try:\n"
    "    ishell = get_ipython()\n"
    "except NameError:\n"
    "    # Not in Jupyter\n"
    "    ishell = None\n"
    "if ishell is not None:\n"
    "    cells = getattr(ishell.compile, '_filename_map', None) or {}\n"
    "    format_code_name = getattr(ishell.compile, 'format_code_name', None)\n"
    "    for filename in files:\n"
    "        if filename in cells:\n"
    "            result[filename] = 'cell [%s]' % cells[filename]\n"
    "            continue\n"
    "        updated = format_code_name(filename) if format_code_name is not None else None\n"
    "        if updated is not None:\n"
    "            result[filename] = \" \".join(map(str, updated))\n";

// Where the program's files and its libraries live, so graphs can show
// "pandas/core/frame.py" rather than the whole path. Longest first, so the
// most specific root wins (site-packages inside the standard library's
// directory, for example).
// Plain loops only: the snippet runs with separate globals and locals, where
// a comprehension cannot see the snippet's own names.
constexpr const char* PATH_ROOTS_SNIPPET =
    "\n"
    "import os, sys\n"
    "candidates = []\n"
    "main_file = getattr(sys.modules.get('__main__'), '__file__', None)\n"
    "if isinstance(main_file, str):\n"
    "    candidates.append(os.path.dirname(os.path.abspath(main_file)))\n"
    "    candidates.append(os.path.dirname(os.path.realpath(main_file)))\n"
    "package = getattr(sys.modules.get('vantelo'), '__file__', None)\n"
    "if isinstance(package, str):\n"
    "    candidates.append(os.path.dirname(os.path.dirname(os.path.abspath(package))))\n"
    "if sys.path and sys.path[0]:\n"
    "    candidates.append(os.path.abspath(sys.path[0]))\n"
    "try:\n"
    "    import sysconfig\n"
    "    paths = sysconfig.get_paths()\n"
    "    for key in ('stdlib', 'platstdlib', 'purelib', 'platlib'):\n"
    "        candidates.append(paths.get(key))\n"
    "except Exception:\n"
    "    pass\n"
    "for entry in sys.path:\n"
    "    if entry.endswith(('site-packages', 'dist-packages')):\n"
    "        candidates.append(entry)\n"
    "roots = set()\n"
    "for path in candidates:\n"
    "    if isinstance(path, str) and len(path) > 1 and os.path.isabs(path):\n"
    "        roots.add(os.path.join(path, ''))\n"
    "result = sorted(roots, key=len, reverse=True)\n";

// Which directories hold the program's own code ("+") and which hold other
// code ("-"): the script's directory (its real one too), or for -m the
// package of the module and the directory the program started from, or for
// -c that directory and its code's pseudo-file "<string>"; the standard
// library, site-packages and dist-packages, and this profiler's package.
constexpr const char* PROGRAM_ROOTS_SNIPPET =
    "\n"
    "import os, sys\n"
    "marked = []\n"
    "main = sys.modules.get('__main__')\n"
    "main_file = getattr(main, '__file__', None)\n"
    "spec = getattr(main, '__spec__', None)\n"
    "name = getattr(spec, 'name', None)\n"
    "if isinstance(main_file, str):\n"
    "    where = os.path.dirname(os.path.abspath(main_file))\n"
    "    if isinstance(name, str):\n"
    "        for _ in range(name.count('.') - 1):\n"
    "            where = os.path.dirname(where)\n"
    "    marked.append(('+', where))\n"
    "    marked.append(('+', os.path.realpath(where)))\n"
    "if not isinstance(main_file, str):\n"
    "    marked.append(('+', '<string>'))\n"
    "if not isinstance(main_file, str) or isinstance(name, str):\n"
    "    if sys.path and sys.path[0]:\n"
    "        marked.append(('+', os.path.abspath(sys.path[0])))\n"
    "    elif sys.path:\n"
    "        marked.append(('+', os.getcwd()))\n"
    "package = getattr(sys.modules.get('vantelo'), '__file__', None)\n"
    "if isinstance(package, str):\n"
    "    marked.append(('-', os.path.dirname(os.path.abspath(package))))\n"
    "    marked.append(('-', os.path.dirname(os.path.realpath(package))))\n"
    "try:\n"
    "    import sysconfig\n"
    "    paths = sysconfig.get_paths()\n"
    "    for key in ('stdlib', 'platstdlib', 'purelib', 'platlib'):\n"
    "        marked.append(('-', paths.get(key)))\n"
    "except Exception:\n"
    "    pass\n"
    "for entry in sys.path:\n"
    "    if isinstance(entry, str) and entry.rstrip('/').endswith(('site-packages', 'dist-packages')):\n"
    "        marked.append(('-', os.path.abspath(entry)))\n"
    "result = []\n"
    "for mark, path in marked:\n"
    "    if path == '<string>':\n"
    "        result.append(mark + path)\n"
    "    elif isinstance(path, str) and len(path) > 1 and os.path.isabs(path):\n"
    "        result.append(mark + os.path.join(path, ''))\n";

// Names of the threads whose Thread objects still exist: running ones, and
// finished ones the program still holds (threading keeps a weak set of every
// Thread it created). A program that never imported threading has no Thread
// objects; its main thread is named as threading names it. Importing
// threading here, on a profiler thread, would cost the job's end an import
// and make this thread the "MainThread".
constexpr const char* THREAD_NAMES_SNIPPET =
    "\n"
    "import sys\n"
    "result = {}\n"
    "threading = sys.modules.get('threading')\n"
    "if threading is None:\n"
    "    import os\n"
    "    result[os.getpid()] = 'MainThread'\n"
    "else:\n"
    "    for t in list(getattr(threading, '_dangling', ())) + threading.enumerate():\n"
    "        native_id = getattr(t, 'native_id', None)\n"
    "        if isinstance(native_id, int) and isinstance(t.name, str):\n"
    "            result[native_id] = t.name\n";

// Runs snippet with an empty locals dict under the interpreter lock and
// returns its "result", or null (the error logged and cleared).
py::Ref run_for_result(const char* snippet) {
  py::Ref globals(PyDict_New());
  py::Ref locals(PyDict_New());
  if (!globals || !locals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    PyErr_Clear();
    return py::Ref(nullptr);
  }
  py::Ref r(py::eval_source(snippet, globals.get(), locals.get()));
  PyObject* result = r ? PyDict_GetItemString(locals.get(), "result") : nullptr;  // borrowed
  if (result == nullptr) {
    if (PyErr_Occurred()) util::log_error("=vantelo=: " + py::fetch_exception_text());
    PyErr_Clear();
    return py::Ref(nullptr);
  }
  Py_INCREF(result);
  return py::Ref(result);
}

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8, static_cast<size_t>(size));
}

std::vector<std::string> interpreter_path_roots() {
  std::vector<std::string> out;
  if (!lookups_allowed()) return out;
  py::Gil gil;
  py::Ref result = run_for_result(PATH_ROOTS_SNIPPET);
  if (!result || !PyList_Check(result.get())) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
    std::string root = utf8_of(PyList_GET_ITEM(result.get(), i));
    if (!root.empty()) out.push_back(std::move(root));
  }
  return out;
}

ProgramRoots interpreter_program_roots() {
  static std::mutex lock;
  static ProgramRoots last;
  if (!lookups_allowed()) {
    std::lock_guard<std::mutex> g(lock);
    return last;
  }
  ProgramRoots out;
  {
    py::Gil gil;
    py::Ref result = run_for_result(PROGRAM_ROOTS_SNIPPET);
    if (!result || !PyList_Check(result.get())) return out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
      const std::string marked = utf8_of(PyList_GET_ITEM(result.get(), i));
      if (marked.size() > 1) out.emplace_back(marked.substr(1), marked.front() == '+');
    }
  }
  std::lock_guard<std::mutex> g(lock);
  last = out;
  return out;
}

ThreadNames python_thread_names() {
  ThreadNames out;
  if (!lookups_allowed()) return out;
  py::Gil gil;
  py::Ref result = run_for_result(THREAD_NAMES_SNIPPET);
  if (!result || !PyDict_Check(result.get())) return out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(result.get(), &pos, &key, &value)) {
    const unsigned long long tid = PyLong_AsUnsignedLongLong(key);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      continue;
    }
    out.emplace(tid, utf8_of(value));
  }
  return out;
}

// linecache.getlines(filename): what linecache.getline reads line n from,
// so line n of this list is exactly getline's answer. One call per file, so
// a file the cache cannot find searches the import path once, not per line.
std::vector<std::string> source_lines(std::string_view filename) {
  std::vector<std::string> out;
  if (!lookups_allowed()) return out;
  py::Gil gil;
  py::Ref linecache(PyImport_ImportModule("linecache"));
  py::Ref name(linecache ? PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "replace")
                         : nullptr);
  // What the line cache holds already (a notebook's cells, files the
  // program's own tracebacks read) stays; a file read only for the report is
  // let go again, instead of being kept in the program's memory, parsed into
  // one string per line, for the rest of the process.
  py::Ref cache(linecache ? PyObject_GetAttrString(linecache.get(), "cache") : nullptr);
  const bool cached_before =
      cache && PyDict_Check(cache.get()) && name && PyDict_Contains(cache.get(), name.get()) == 1;
  py::Ref lines(name ? PyObject_CallMethod(linecache.get(), "getlines", "O", name.get()) : nullptr);
  if (cache && PyDict_Check(cache.get()) && name && !cached_before && PyDict_DelItem(cache.get(), name.get()) != 0) {
    PyErr_Clear();
  }
  if (!lines || !PyList_Check(lines.get())) {
    PyErr_Clear();
    return out;
  }
  const Py_ssize_t n = PyList_GET_SIZE(lines.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* line = PyList_GET_ITEM(lines.get(), i);  // borrowed
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(line) ? PyUnicode_AsUTF8AndSize(line, &size) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      out.emplace_back();
      continue;
    }
    out.emplace_back(utf8, static_cast<size_t>(size));
  }
  return out;
}

DisplayFilenames notebook_display_names(const std::vector<std::string>& files) {
  DisplayFilenames out;
  if (!lookups_allowed()) return out;
  py::Gil gil;
  std::string error;
  [&] {
    py::Ref globals(PyDict_New());
    py::Ref locals(PyDict_New());
    py::Ref list(PyList_New(0));
    if (!globals || !locals || !list) return;
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return;
    for (const auto& f : files) {
      py::Ref s(PyUnicode_DecodeUTF8(f.data(), static_cast<Py_ssize_t>(f.size()), "replace"));
      if (!s || PyList_Append(list.get(), s.get()) != 0) return;
    }
    if (PyDict_SetItemString(locals.get(), "files", list.get()) != 0) return;
    py::Ref r(py::eval_source(NOTEBOOK_NAMES_SNIPPET, globals.get(), locals.get()));
    if (!r) return;
    PyObject* result = PyDict_GetItemString(locals.get(), "result");  // borrowed
    if (result == nullptr) {
      PyErr_SetString(PyExc_KeyError, "not found");
      return;
    }
    if (!PyDict_Check(result)) {
      PyErr_SetString(PyExc_TypeError, "result is not a dict");
      return;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(result, &pos, &key, &value)) {
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      const char* v = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
      if (k == nullptr || v == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected str keys and values");
        out.clear();
        return;
      }
      out.emplace(k, v);
    }
  }();
  if (PyErr_Occurred()) {
    util::log_error("=vantelo=: " + py::fetch_exception_text());
    out.clear();
  }
  return out;
}

}  // namespace

PythonLookupsOff::PythonLookupsOff() : previous_(LOOKUPS_OFF) { LOOKUPS_OFF = true; }
PythonLookupsOff::~PythonLookupsOff() { LOOKUPS_OFF = previous_; }

void install_python_lookups() {
  memtrack::set_source_file_fetcher(source_lines);
  set_display_name_lookup(notebook_display_names);
  set_path_roots_lookup(interpreter_path_roots);
  set_thread_names_lookup(python_thread_names);
  set_program_roots_lookup(interpreter_program_roots);
}

}  // namespace vantelo::state_thread
