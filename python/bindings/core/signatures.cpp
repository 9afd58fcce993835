// inspect.signature for the native functions.
//
// nanobind's function objects carry their signature only as __nb_signature__
// (the text each def's nb::sig gives), and inspect.signature, which help()
// and editors use, finds nothing on them. Their types are nanobind's and
// immutable from Python, so this adds one read-only __signature__ property
// to each type's dictionary here, built by velmora_mcp._signature from
// __nb_signature__. The property only reads what nanobind already exposes.
#include "common.hpp"

namespace vmpy {
namespace {

void add_property(PyTypeObject* type, nb::handle property) {
  if (PyDict_SetItemString(type->tp_dict, "__signature__", property.ptr()) != 0) throw nb::python_error();
  PyType_Modified(type);
}

}  // namespace

void describe_new(nb::handle cls, const char* sig) {
  // The new __init__ keeps the old one's text (nanobind copies it).
  nb::object doc = nb::getattr(cls, "__init__").attr("__nb_signature__")[0][1];
  std::string text = doc.is_none() ? std::string() : nb::cast<std::string>(doc);
  nb::delattr(cls, "__init__");
  nb::cpp_function_def([](nb::handle, nb::args, nb::kwargs) {}, nb::scope(cls), nb::is_method(), nb::sig(sig),
                       text.c_str());
}

namespace {

void bind_signatures(nb::module_&) {
  nb::module_ helper = nb::module_::import_("velmora_mcp._signature");
  // One object of each of nanobind's three function types.
  nb::object function = nb::cpp_function([] {});
  nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
  nb::object bound = method.attr("__get__")(nb::int_(0));
  add_property(Py_TYPE(function.ptr()), helper.attr("function_signature"));
  add_property(Py_TYPE(method.ptr()), helper.attr("function_signature"));
  add_property(Py_TYPE(bound.ptr()), helper.attr("bound_method_signature"));
}

}  // namespace

VM_REGISTER_BINDINGS(_signatures, bind_signatures);

}  // namespace vmpy
