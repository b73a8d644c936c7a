// Module _vantelo_jobs: the job API as Python sees it.
#include <Python.h>

#include "configuration/configuration.h"
#include "exports/exported_symbols.h"
#include "job/job.h"
#include "panics/panics.h"
#include "python_api/pyutil.h"
#include "state_thread/send_to_state_thread.h"

namespace vantelo::job {
namespace {

// Runs `body`, turning an internal failure into the panic exception.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const panics::Panic& p) {
    PyErr_SetString(py::panic_exception_type(), p.what());
    return nullptr;
  }
}

PyObject* set_job_id(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"job_id", nullptr};
  const char* job_id = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:set_job_id", const_cast<char**>(keywords), &job_id)) {
    return nullptr;
  }
  std::string id(job_id);
  return guarded([&]() -> PyObject* {
    {
      // Never wait for the slot while holding the interpreter lock: its
      // holder may be about to take the interpreter lock itself.
      py::AllowThreads released;
      JobSlot& slot = *JOB_SESSION;
      std::lock_guard<std::mutex> g(slot.lock);
      if (slot.job) slot.job->job_id = std::move(id);
    }
    Py_RETURN_NONE;
  });
}

PyObject* start_job_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"job_id", "output_path", nullptr};
  PyObject* job_id_obj = nullptr;
  PyObject* output_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:start_job", const_cast<char**>(keywords), &job_id_obj,
                                   &output_obj)) {
    return nullptr;
  }
  std::optional<std::string> job_id;
  if (job_id_obj != Py_None) {
    if (!PyUnicode_Check(job_id_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'job_id': '%s' object cannot be converted to 'str'",
                   Py_TYPE(job_id_obj)->tp_name);
      return nullptr;
    }
    const char* s = PyUnicode_AsUTF8(job_id_obj);
    if (s == nullptr) return nullptr;
    job_id = s;
  }
  std::optional<std::filesystem::path> output_path;
  if (output_obj != Py_None) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(output_obj, &bytes)) return nullptr;
    py::Ref owned(bytes);
    output_path = std::filesystem::path(PyBytes_AS_STRING(bytes));
  }
  return guarded([&]() -> PyObject* {
    util::Status st = util::ok_status();
    {
      py::AllowThreads released;  // see set_job_id
      st = start_job(std::move(job_id), std::move(output_path));
    }
    if (!st) {
      PyErr_SetString(PyExc_RuntimeError, st.error().message.c_str());
      return nullptr;
    }
    finish_running_job_at_exit();
    Py_RETURN_NONE;
  });
}

PyObject* finish_job_py(PyObject*, PyObject*) {
  if (panics::PROFILING_BROKEN.is_broken()) Py_RETURN_NONE;
  return guarded([&]() -> PyObject* {
    {
      // Other Python threads keep running, and the state thread can take the
      // interpreter lock to write the report.
      py::AllowThreads released;
      finish_job();
    }
    Py_RETURN_NONE;
  });
}

PyObject* job_status(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    memory::NoTracking guard = memory::prevent_tracking();
    // What the dictionary needs from the job, copied under the slot's lock.
    // The lock is never held while waiting for the state thread (whose
    // checkpoints take it) nor while taking the interpreter lock back (which
    // another caller of job_status may hold while it waits for the slot).
    bool in_job = false;
    std::string id;
    std::string combo_key;
    std::optional<storage_client::CreateJobResult> registration;
    uint64_t peak_kb = 0;
    {
      py::AllowThreads released;
      {
        JobSlot& slot = *JOB_SESSION;
        std::lock_guard<std::mutex> g(slot.lock);
        if (slot.job) {
          in_job = true;
          id = slot.job->job_id.value_or("Not set");
          combo_key = slot.job->combo_key();
          // The keys are known once the job is registered with the storage
          // service; the download key may be None when the service keeps
          // nothing.
          if (slot.job->session) registration = slot.job->session->registration_info();
        }
      }
      if (in_job) {
        if (auto m = state_thread::UPDATE_STATE->get_current_allocated_memory()) peak_kb = m->peak / 1024;
      }
    }
    py::Ref dict(PyDict_New());
    if (!dict) return nullptr;
    auto set = [&](const char* key, PyObject* value) {
      py::Ref v(value);
      return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
    };
    if (!in_job) {
      if (!set("in_job", py::new_ref(Py_False))) return nullptr;
      return dict.release();
    }
    auto text = [](const std::string& s) {
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    };
    py::Ref download_key(!registration                ? PyUnicode_FromString("N/A")
                         : registration->download_key ? text(*registration->download_key)
                                                      : py::new_ref(Py_None));
    py::Ref decryption_key(registration ? text(combo_key) : PyUnicode_FromString("N/A"));
    if (!set("in_job", py::new_ref(Py_True)) || !set("id", text(id)) ||
        !set("peak_memory_kb", PyLong_FromUnsignedLongLong(peak_kb)) || !set("download_key", download_key.release()) ||
        !set("decryption_key", decryption_key.release())) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* abort_profiling(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    state_thread::UPDATE_STATE->abort_profiling();
    Py_RETURN_NONE;
  });
}

PyObject* is_parent_process(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return PyBool_FromLong(!configuration::CONFIGURATION->is_child()); });
}

PyMethodDef METHODS[] = {
    {"set_job_id", py::with_keywords(set_job_id), METH_VARARGS | METH_KEYWORDS,
     "set_job_id(job_id)\n--\n\nSet the job ID for the current job. Called from vantelo/api.py."},
    {"start_job", py::with_keywords(start_job_py), METH_VARARGS | METH_KEYWORDS,
     "start_job(job_id, output_path=...)\n--\n\nStart a new job, the Python API."},
    {"finish_job", finish_job_py, METH_NOARGS, "finish_job()\n--\n\nFinish the current job."},
    {"job_status", job_status, METH_NOARGS, "job_status($module)\n--\n\nGet the job status."},
    {"abort_profiling", abort_profiling, METH_NOARGS, "abort_profiling()\n--\n\nCompletely shut down profiling."},
    {"is_parent_process", is_parent_process, METH_NOARGS, "is_parent_process()\n--\n\nAre we parent process?"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = py::module_def("_vantelo_jobs", "Profiling jobs.", METHODS);

}  // namespace
}  // namespace vantelo::job

VANTELO_EXPORT PyObject* PyInit__vantelo_jobs() { return PyModule_Create(&vantelo::job::MODULE); }
