// Routes the core's diagnostics into the running interpreter: stderr and
// stdout lines become one sys.stderr.write / sys.stdout.write call each
// (looked up per write, so redirection and pytest's capture work), and log
// records go to logging.getLogger(name).log(level, msg).
#include "base/diag.hpp"

#include <string_view>

#include "common.hpp"

namespace {

// A line that cannot reach Python goes to fd 2 as it is, without allocating.
void write_past_python(std::string_view line) {
  vm::put_err(line);
  vm::put_err("\n");
}

bool interpreter_usable() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

nb::object py_text(const std::string& utf8) {
  // Lines are UTF-8 built by the core; a stray bad byte must not lose the line.
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

class PythonSink final : public vm::DiagSink {
 public:
  void err_line(const std::string& line) override { write_stream("stderr", line); }
  void out_line(const std::string& line) override { write_stream("stdout", line); }

  void log(const std::string& logger, vm::LogLevel level, const std::string& msg) override {
    if (!interpreter_usable()) return;
    vmpy::AnyThreadGil gil;
    if (!gil.held()) return write_past_python(msg);
    try {
      nb::object get_logger = nb::module_::import_("logging").attr("getLogger");
      get_logger(py_text(logger)).attr("log")(static_cast<int>(level), py_text(msg));
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("velmora_mcp diagnostics");
    }
  }

 private:
  static void write_stream(const char* name, const std::string& line) {
    if (!interpreter_usable()) return;
    vmpy::AnyThreadGil gil;
    if (!gil.held()) return write_past_python(line);
    try {
      PyObject* stream = PySys_GetObject(name);  // borrowed
      if (!stream || stream == Py_None) return;
      nb::handle(stream).attr("write")(py_text(line + "\n"));
    } catch (nb::python_error& e) {
      // A failing stream must not turn a diagnostic into a failure of the
      // operation that printed it.
      e.discard_as_unraisable("velmora_mcp diagnostics");
    }
  }
};

void bind_diag(nb::module_& native) {
  vm::set_diag_sink(std::make_shared<PythonSink>());
  nb::module_ m = native.def_submodule("diag", "Diagnostics routed into sys.stderr, sys.stdout and logging");
  // Emitters for tests of the routing; `held` emits under a DiagHold that
  // ends before the call returns.
  m.def(
      "_emit",
      [](const std::string& channel, const std::string& text, const std::string& logger, int level, bool held) {
        std::optional<vm::DiagHold> hold;
        if (held) hold.emplace();
        if (channel == "err") vm::diag_err(text);
        else if (channel == "out") vm::diag_out(text);
        else vm::diag_log(logger, static_cast<vm::LogLevel>(level), text);
      },
      nb::arg("channel"), nb::arg("text"), nb::arg("logger") = "", nb::arg("level") = 30, nb::arg("held") = false);
}

}  // namespace

VM_REGISTER_BINDINGS(diag, bind_diag);
