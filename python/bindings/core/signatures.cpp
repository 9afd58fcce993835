// inspect.signature for the native functions.
//
// nanobind's function objects carry their signature only as __nb_signature__
// (the text each def's nb::sig gives), and inspect.signature, which help()
// and editors use, finds nothing on them. Their types are nanobind's and
// immutable from Python, so this adds one read-only __signature__ property
// to each type's dictionary here, built by velmora_mcp._signature from
// __nb_signature__. The property only reads what nanobind already exposes.
//
// nanobind's __doc__ of a function starts with its signature lines. help()
// shows a method of a class (nanobind's method type, a method descriptor to
// pydoc) with the signature from __signature__ and then __doc__, so the
// signature would show twice: the method type gets a __doc__ property
// (velmora_mcp._signature's written_doc) that gives the written text alone.
// nanobind answers __doc__ in its attribute lookup before the type's
// dictionary, so that lookup is wrapped to read the property (help() reads it
// from the dictionary). Plain functions and bound methods keep nanobind's
// text: help() shows them as objects and the signature only through it.
#include <stdexcept>

#include "common.hpp"

namespace vmpy {
namespace {

void add_property(PyTypeObject* type, nb::handle property) {
  if (PyDict_SetItemString(type->tp_dict, "__signature__", property.ptr()) != 0) throw nb::python_error();
  PyType_Modified(type);
}

// nanobind's own attribute lookup of its method type.
getattrofunc nanobind_method_getattro = nullptr;

PyObject* method_getattro(PyObject* self, PyObject* name) {
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__doc__") == 0)
    return PyObject_GenericGetAttr(self, name);
  return nanobind_method_getattro(self, name);
}

void show_written_doc(PyTypeObject* type, nb::handle helper) {
  if (type->tp_getattro == &method_getattro) return;
  PyObject* nanobind_doc = dict_item(type->tp_dict, "__doc__");  // borrowed
  if (!nanobind_doc) throw std::runtime_error("nanobind's method type has no __doc__");
  nb::object property = helper.attr("written_doc")(nb::handle(nanobind_doc));
  if (PyDict_SetItemString(type->tp_dict, "__doc__", property.ptr()) != 0) throw nb::python_error();
  nanobind_method_getattro = type->tp_getattro;
  type->tp_getattro = &method_getattro;
  PyType_Modified(type);
}

}  // namespace

namespace {

// The __new__ slot of a class described by describe_new: calls the class's
// factory (found through the class's MRO, so Python subclasses use their
// base's) with the class first, as Python calls a __new__.
PyObject* factory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  nb::object factory = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "_native_new"));
  if (!factory.is_valid()) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  nb::object full = nb::steal(PyTuple_New(n + 1));
  if (!full.is_valid()) return nullptr;
  PyTuple_SET_ITEM(full.ptr(), 0, Py_NewRef(reinterpret_cast<PyObject*>(type)));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  return PyObject_Call(factory.ptr(), full.ptr(), kwargs);
}

}  // namespace

void describe_new(nb::handle cls, const char* sig) {
  // The new __init__ keeps the old one's text (nanobind copies it). It is
  // named before its signature is given, as def names a method, so that its
  // __name__ is "__init__" (help() shows "__init__ = ..." otherwise).
  nb::object doc = nb::getattr(cls, "__init__").attr("__nb_signature__")[0][1];
  std::string text = doc.is_none() ? std::string() : nb::cast<std::string>(doc);
  nb::delattr(cls, "__init__");
  nb::cpp_function_def([](nb::handle, nb::args, nb::kwargs) {}, nb::scope(cls), nb::name("__init__"),
                       nb::is_method(), nb::sig(sig), text.c_str());
  // help() lists every entry of the class's dictionary, so the factory
  // nanobind keeps there as __new__ would show as a second constructor, typed
  // `object`. It moves to the private `_native_new`, which help() skips, and
  // the type's __new__ slot calls it from there. A call of the class itself
  // goes through nanobind's own construction path, which holds the factory.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  nb::object factory = nb::borrow(dict_item(type->tp_dict, "__new__"));
  if (!factory.is_valid()) throw std::runtime_error("describe_new: the class has no native __new__");
  nb::setattr(cls, "_native_new", factory);
  nb::delattr(cls, "__new__");
  type->tp_new = &factory_new;
  PyType_Modified(type);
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
  show_written_doc(Py_TYPE(method.ptr()), helper);
}

}  // namespace

VM_REGISTER_BINDINGS(_signatures, bind_signatures);

}  // namespace vmpy
