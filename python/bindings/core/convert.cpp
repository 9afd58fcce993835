// Conversion between Python values and Json, following the json module's
// isinstance rules: str, int, float, bool, None, list/tuple and dict
// (subclasses included) convert; anything else is "not JSON serializable".
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/json_numbers.hpp"
#include "common.hpp"

namespace vmpy {
namespace {

std::string utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);  // UnicodeEncodeError on a lone surrogate
  if (!p) nb::raise_python_error();
  return std::string(p, static_cast<size_t>(n));
}

vm::Json int_to_json(PyObject* o) {
  if (PyBool_Check(o)) return vm::Json(o == Py_True);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) nb::raise_python_error();
    return vm::Json(static_cast<int64_t>(v));
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return vm::Json(static_cast<uint64_t>(u));
    PyErr_Clear();
  }
  // Beyond 64 bits: the decimal text json.dumps writes (int.__repr__, which
  // an int subclass cannot override, and which raises ValueError past
  // sys.int_max_str_digits as json.dumps does).
  nb::object text = checked(PyLong_Type.tp_repr(o));
  return vm::json_int_from_decimal(utf8_of(text.ptr()));
}

// json.dumps turns non-text keys into text: True -> "true", None -> "null",
// 1 -> "1", 1.5 -> "1.5" (NaN -> "NaN").
std::string key_text(PyObject* k) {
  if (PyUnicode_Check(k)) return utf8_of(k);
  if (k == Py_True) return "true";
  if (k == Py_False) return "false";
  if (k == Py_None) return "null";
  if (PyLong_Check(k)) return vm::json_dumps(int_to_json(k));
  if (PyFloat_Check(k)) {
    const double d = PyFloat_AS_DOUBLE(k);
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return vm::py_float_repr(d);
  }
  vm::throw_type("keys must be str, int, float, bool or None, not " + pytype_name(k));
}

class Converter {
 public:
  explicit Converter(NonJson non_json) : non_json_(non_json) {}

  vm::Json convert(PyObject* o) {
    if (o == Py_None) return nullptr;
    if (PyUnicode_Check(o)) return vm::Json(utf8_of(o));
    if (PyLong_Check(o)) return int_to_json(o);
    if (PyFloat_Check(o)) return vm::Json(PyFloat_AS_DOUBLE(o));
    if (PyList_Check(o) || PyTuple_Check(o)) return sequence(o);
    if (PyDict_Check(o)) return mapping(o);
    if (non_json_ == NonJson::TextForm) return vm::Json(str_utf8(o));
    vm::throw_type("Object of type " + pytype_name(o) + " is not JSON serializable");
  }

 private:
  NonJson non_json_;
  // Containers on the current path, to refuse cycles as json does. Its
  // length is the nesting depth, bounded like every walk of a value.
  std::vector<PyObject*> path_;

  struct Enter {
    Enter(std::vector<PyObject*>& p, PyObject* o) : path(p) {
      if (path.size() >= vm::kMaxDepth) vm::throw_recursion(" while encoding a JSON object");
      for (PyObject* q : path)
        if (q == o) vm::throw_value("Circular reference detected");
      path.push_back(o);
    }
    ~Enter() { path.pop_back(); }
    std::vector<PyObject*>& path;
  };

  // The value's own code (the str() of a value with no JSON form) may change
  // or drop the containers being walked: the walks hold what they read.
  vm::Json sequence(PyObject* o) {
    Enter guard(path_, o);
    vm::Json out = vm::Json::array();
    for (nb::handle item : HeldItems(o)) out.push_back(convert(item.ptr()));
    return out;
  }

  vm::Json mapping(PyObject* o) {
    Enter guard(path_, o);
    vm::Json out = vm::Json::object();
    for (const auto& [k, v] : HeldEntries(o)) out[key_text(k.ptr())] = convert(v.ptr());
    return out;
  }
};

}  // namespace

vm::Json to_json(nb::handle h, NonJson non_json) { return Converter(non_json).convert(h.ptr()); }

nb::str to_pystr(std::string_view utf8) {
  return checked<nb::str>(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

std::string str_utf8(nb::handle obj) {
  nb::object s = checked(PyObject_Str(obj.ptr()));
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, static_cast<size_t>(n));
  PyErr_Clear();
  nb::object b = checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "replace"));
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

namespace {

// Record keys repeat in every record of a list, so each key text becomes a
// Python str once and is reused: an interned str, whose hash is computed
// once, for every dict that holds the key. Strs are immutable, so sharing
// them is invisible to callers. One table serves the process, used only
// with the GIL held (which is its lock), and it holds its references for the
// life of the process: a thread that ends leaves nothing behind, however
// many threads come and go. Only short keys are kept, and at most kMaxKeys
// of them, so keys made from data cannot grow the table without bound. The
// table takes its reference only once the entry is in, so a failure on the
// way (no memory for the str or the entry) leaves it as it was.
using KeyObjects = std::unordered_map<std::string, PyObject*>;

KeyObjects& key_objects() {
  // Never destroyed: its strs outlive the interpreter's last use of them.
  static KeyObjects* const table = new KeyObjects();
  return *table;
}

nb::object key_object(const std::string& key) {
  constexpr size_t kMaxKeyBytes = 64, kMaxKeys = 4096;
  KeyObjects& keys = key_objects();
  if (auto it = keys.find(key); it != keys.end()) return nb::borrow(it->second);
  nb::object s = to_pystr(key);
  if (key.size() > kMaxKeyBytes || keys.size() >= kMaxKeys) return s;
  PyObject* p = s.release().ptr();
  PyUnicode_InternInPlace(&p);  // with no room to intern, the str stays as it was: still a valid key
  s = nb::steal(p);
  keys.emplace(key, p);
  Py_INCREF(p);
  return s;
}

// Every branch answers a valid object or raises: a container is filled only
// with finished values, and one left part-filled by a raise (a list's empty
// slots are allowed for its own release) is dropped, never returned.
nb::object from_json_at(const vm::Json& v, size_t depth) {
  switch (v.type()) {
    case vm::Json::value_t::null: return nb::none();
    case vm::Json::value_t::boolean: return nb::bool_(v.get<bool>());
    case vm::Json::value_t::number_integer: return checked(PyLong_FromLongLong(v.get<int64_t>()));
    case vm::Json::value_t::number_unsigned: return checked(PyLong_FromUnsignedLongLong(v.get<uint64_t>()));
    case vm::Json::value_t::number_float: return checked(PyFloat_FromDouble(v.get<double>()));
    case vm::Json::value_t::string: return to_pystr(v.get_ref<const std::string&>());
    case vm::Json::value_t::array: {
      if (depth >= vm::kMaxDepth) vm::throw_recursion("");
      nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
      Py_ssize_t i = 0;
      for (const auto& item : v) PyList_SET_ITEM(list.ptr(), i++, from_json_at(item, depth + 1).release().ptr());
      return list;
    }
    case vm::Json::value_t::object: {
      if (depth >= vm::kMaxDepth) vm::throw_recursion("");
      nb::dict d = new_dict();
      for (auto it = v.begin(); it != v.end(); ++it) {
        nb::object key = key_object(it.key());
        nb::object value = from_json_at(it.value(), depth + 1);
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) nb::raise_python_error();
      }
      return d;
    }
    case vm::Json::value_t::binary: {
      if (vm::is_big_int(v)) {
        const std::string digits(vm::big_int_digits(v));
        return checked(PyLong_FromString(digits.c_str(), nullptr, 10));  // ValueError past the digit limit
      }
      const auto& b = v.get_binary();
      return checked(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
    }
    case vm::Json::value_t::discarded: break;
  }
  return nb::none();
}

}  // namespace

nb::object from_json(const vm::Json& v) { return from_json_at(v, 0); }

nb::list float_list(const std::vector<double>& xs) {
  nb::list out = new_list();
  for (double x : xs) out.append(nb::float_(x));
  return out;
}

bool has_attr(nb::handle obj, const char* name) {
  if (PyObject* v = PyObject_GetAttrString(obj.ptr(), name)) {
    Py_DECREF(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) nb::raise_python_error();
  PyErr_Clear();
  return false;
}

PyObject* dict_item(nb::handle dict, const char* key) {
  nb::str k = to_pystr(key);
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), k.ptr());
  if (!v && PyErr_Occurred()) nb::raise_python_error();
  return v;
}

}  // namespace vmpy
