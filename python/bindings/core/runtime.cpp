// The single translator from vm::Error to Python exceptions, and the
// exception classes of our own that the module exposes.
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/errors.hpp"
#include "base/stop_point.hpp"
#include "common.hpp"
#include "foreign_error.hpp"
#include "memory/embedding/http.hpp"

namespace vmpy {
namespace {

PyObject* g_nothing_to_commit = nullptr;  // NothingToCommitError(ValueError)

PyObject* module_attr(const char* module, const char* name) {
  nb::object m = nb::steal(PyImport_ImportModule(module));
  if (!m.is_valid()) return nullptr;
  return PyObject_GetAttrString(m.ptr(), name);
}

// json.JSONDecodeError without keeping the (possibly huge) document: the
// instance gets the same message and position attributes Python sets.
void set_json_decode_error(const vm::JsonDecodeError& e) {
  nb::object cls = nb::steal(module_attr("json", "JSONDecodeError"));
  if (!cls.is_valid()) return;
  nb::object exc = nb::steal(PyObject_CallMethod(PyExc_ValueError, "__new__", "O", cls.ptr()));
  if (!exc.is_valid()) return;
  nb::object init = nb::steal(PyObject_GetAttrString(PyExc_ValueError, "__init__"));
  nb::object r = nb::steal(PyObject_CallFunction(init.ptr(), "Os", exc.ptr(), e.what()));
  if (!r.is_valid()) return;
  exc.attr("msg") = e.msg();
  exc.attr("doc") = "";
  exc.attr("pos") = e.pos();
  exc.attr("lineno") = e.lineno();
  exc.attr("colno") = e.colno();
  PyErr_SetObject(cls.ptr(), exc.ptr());
}

// The embedding service's request failures as urllib raises them:
// HTTPError for a status outside 2xx, URLError before the service was
// reached, TimeoutError when the answer did not come in time, and a plain
// OSError when it did not come otherwise.
void set_http_error(const std::exception& e) {
  nb::object exc;
  if (const auto* s = dynamic_cast<const vm::embedding::HttpStatusError*>(&e)) {
    nb::object cls = nb::steal(module_attr("urllib.error", "HTTPError"));
    if (!cls.is_valid()) return;
    exc = nb::steal(PyObject_CallFunction(cls.ptr(), "slsOO", s->url.c_str(), s->code, s->reason.c_str(), Py_None,
                                          Py_None));
  } else if (dynamic_cast<const vm::embedding::HttpUrlError*>(&e)) {
    nb::object cls = nb::steal(module_attr("urllib.error", "URLError"));
    if (!cls.is_valid()) return;
    exc = nb::steal(PyObject_CallFunction(cls.ptr(), "s", e.what()));
  } else {
    PyObject* cls = std::string_view(e.what()) == "timed out" ? PyExc_TimeoutError : PyExc_OSError;
    exc = nb::steal(PyObject_CallFunction(cls, "s", e.what()));
  }
  if (exc.is_valid()) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void set_unicode_decode_error(const vm::Error& e) {
  const vm::UnicodeDecodeErrorEx* d = dynamic_cast<const vm::UnicodeDecodeErrorEx*>(&e);
  if (d) {
    PyObject* exc = PyUnicodeDecodeError_Create(
        "utf-8", d->object().data(), static_cast<Py_ssize_t>(d->object().size()), static_cast<Py_ssize_t>(d->start()),
        static_cast<Py_ssize_t>(d->end()), d->reason().c_str());
    if (exc) {
      PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
      Py_DECREF(exc);
    }
    return;
  }
  PyObject* exc = PyUnicodeDecodeError_Create("utf-8", "", 0, 0, 0, e.what());
  if (exc) {
    PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
    Py_DECREF(exc);
  }
}

// The message as a Python str, whole even past a NUL a quoted name holds;
// bytes that are not UTF-8 (a file's content quoted in a message) are
// replaced rather than turned into a second error.
nb::object message_of(const vm::Error& e) {
  const std::string& m = e.message();
  return nb::steal(PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace"));
}

void set_error(PyObject* type, const vm::Error& e) {
  nb::object text = message_of(e);
  if (text.is_valid()) PyErr_SetObject(type, text.ptr());
}

void set_python_error(const vm::Error& e) {
  switch (e.kind()) {
    case vm::ErrorKind::Type: set_error(PyExc_TypeError, e); return;
    case vm::ErrorKind::Value: set_error(PyExc_ValueError, e); return;
    case vm::ErrorKind::NothingToCommit: set_error(g_nothing_to_commit, e); return;
    case vm::ErrorKind::Key: set_error(PyExc_KeyError, e); return;  // KeyError(key)
    case vm::ErrorKind::Index: set_error(PyExc_IndexError, e); return;
    case vm::ErrorKind::ZeroDivision: set_error(PyExc_ZeroDivisionError, e); return;
    case vm::ErrorKind::Overflow: set_error(PyExc_OverflowError, e); return;
    case vm::ErrorKind::OS: {
      const auto* os = dynamic_cast<const vm::OSErrorEx*>(&e);
      if (!os) {
        set_error(PyExc_OSError, e);
        return;
      }
      nb::str name = to_pystr(os->filename());
      errno = os->err();
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, os->filename().empty() ? nullptr : name.ptr());
      return;
    }
    case vm::ErrorKind::Import: set_error(PyExc_ImportError, e); return;
    case vm::ErrorKind::Attribute: set_error(PyExc_AttributeError, e); return;
    case vm::ErrorKind::JsonDecode: {
      const auto* j = dynamic_cast<const vm::JsonDecodeError*>(&e);
      if (j) set_json_decode_error(*j);
      else set_error(PyExc_ValueError, e);
      return;
    }
    case vm::ErrorKind::UnicodeDecode: set_unicode_decode_error(e); return;
    case vm::ErrorKind::UnicodeEncode: set_error(PyExc_ValueError, e); return;
    case vm::ErrorKind::Zlib: {
      nb::object cls = nb::steal(module_attr("zlib", "error"));
      set_error(cls.is_valid() ? cls.ptr() : PyExc_RuntimeError, e);
      return;
    }
    case vm::ErrorKind::Runtime: set_error(PyExc_RuntimeError, e); return;
    case vm::ErrorKind::Recursion: set_error(PyExc_RecursionError, e); return;
  }
  set_error(PyExc_RuntimeError, e);
}

// Ctrl-C during a call. Python runs signal handlers on the main thread only,
// so a stop point there (base/stop_point.hpp) takes the GIL, at most every
// 100 ms, and runs them; the exception one raises (KeyboardInterrupt) is kept
// here while the call stops, and raised when it leaves.
unsigned long g_main_thread = 0;
thread_local PyObject* t_stop_type = nullptr;
thread_local PyObject* t_stop_value = nullptr;
thread_local PyObject* t_stop_trace = nullptr;

bool interrupt_pending() {
  if (PyThread_get_thread_ident() != g_main_thread) return false;
  AnyThreadGil gil;
  if (!gil.held() || or_park([] { return PyErr_CheckSignals(); }) == 0) return false;
  Py_XDECREF(t_stop_type);
  Py_XDECREF(t_stop_value);
  Py_XDECREF(t_stop_trace);
  PyErr_Fetch(&t_stop_type, &t_stop_value, &t_stop_trace);
  return true;
}

void set_stopped() {
  vm::clear_stop();
  if (!t_stop_type) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);  // none kept: the stop was a Ctrl-C all the same
    return;
  }
  PyErr_Restore(t_stop_type, t_stop_value, t_stop_trace);
  t_stop_type = t_stop_value = t_stop_trace = nullptr;
}

void set_translated(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const vm::Error& e) {
    set_python_error(e);
  } catch (ForeignError& e) {
    e.err->restore();
  } catch (HostInterrupt& e) {
    e.err->restore();
  } catch (const vm::Stopped&) {
    set_stopped();
  } catch (const vm::embedding::HttpStatusError& e) {
    set_http_error(e);
  } catch (const vm::embedding::HttpUrlError& e) {
    set_http_error(e);
  } catch (const vm::embedding::HttpRequestError& e) {
    set_http_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold: a size
    // that cannot be allocated, like any other.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // A bare std:: exception is a bug in the core; surface it plainly.
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

// nanobind's catch-all hands over what it caught; a catch that is no C++
// exception comes empty. The one such that crosses a call is the forced
// unwind of a thread Python ends because the interpreter is finalizing
// (Python code run by the call, a __bool__ or a callback, gave the GIL up
// and could not take it back). It may be neither dropped nor finished in
// nanobind's handler without aborting the process: the thread stops here
// for good, holding nothing, as one waiting for the GIL does (gil.hpp). So
// does one ended while the translation itself runs Python code (making a
// json.JSONDecodeError, importing zlib).
void translate(const std::exception_ptr& p, void*) {
  if (!p) park_thread();
  or_park([&] { set_translated(p); });
}

void bind_runtime(nb::module_& m) {
  nb::register_exception_translator(translate);
  g_main_thread = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  vm::set_stop_check(interrupt_pending);
  // Objects a host keeps until interpreter shutdown are reclaimed by the OS;
  // nanobind's leak report at exit would only alarm the user.
  nb::set_leak_warnings(false);
  // Held for the process; the module fails to load without it.
  nb::object cls = checked(PyErr_NewExceptionWithDoc(
      "velmora_mcp._native.NothingToCommitError", "Raised by MemoryDAG.commit when no memory is staged; a ValueError.",
      PyExc_ValueError, nullptr));
  m.attr("NothingToCommitError") = cls;
  g_nothing_to_commit = cls.release().ptr();
}

}  // namespace

VM_REGISTER_BINDINGS(_runtime, bind_runtime);

}  // namespace vmpy
