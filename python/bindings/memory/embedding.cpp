// velmora_mcp._native.embedding: the embedding vectors, RemoteEmbeddingClient
// and the process-wide client.
//
// Vectors cross as shared C++ objects: nanobind hands back the live Python
// wrapper of a C++ object when one exists, so a cached vector returned twice
// by embed() is the same Python object. PlainVector keeps its list form in
// the instance __dict__, built once, so tolist() and .data give one list.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdlib>
#include <memory>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/json_numbers.hpp"
#include "common.hpp"
#include "vector_wrap.hpp"
#include "memory/embedding/client.hpp"
#include "memory/embedding/protocol.hpp"
#include "memory/embedding/vector_json.hpp"

namespace E = vm::embedding;

// The backing tag picks the concrete type for the static_pointer_cast, so a vector's backing()
// must match its real class. The const_pointer_cast is needed because the Python classes are bound
// over the non-const types.
nb::object vmpy::wrap_vector(const E::VectorPtr& v) {
  auto mut = std::const_pointer_cast<E::Vector>(v);
  // Array32 vectors become Float32Array; every other backing is treated as a PlainVector.
  if (v->backing() == E::Backing::Array32) return nb::cast(std::static_pointer_cast<E::ArrayVector>(mut));
  return nb::cast(std::static_pointer_cast<E::PlainVector>(mut));
}

namespace {

using ArrayPtr = std::shared_ptr<E::ArrayVector>;
using PlainPtr = std::shared_ptr<E::PlainVector>;
using BatchMut = std::shared_ptr<E::Batch>;

// A read-only look at a client's cache map: its size, membership and entries.
struct CacheView {
  // Holds shared ownership of the client, so the view keeps the client alive as long as Python
  // holds the view.
  E::ClientPtr client;
};

using vmpy::without_gil;
using vmpy::wrap_vector;

// Turns any accepted vector argument into a VectorPtr: bound vectors share their existing C++
// object, while lists and tuples are copied into a new vector.
E::VectorPtr vector_arg(nb::handle h) {
  if (nb::isinstance<E::ArrayVector>(h)) return nb::cast<ArrayPtr>(h);
  if (nb::isinstance<E::PlainVector>(h)) return nb::cast<PlainPtr>(h);
  // A list or tuple goes through JSON and vector_from_json, which rejects non-numbers there.
  if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) return E::vector_from_json(vmpy::to_json(h), "data");
  // Anything else, such as a dict or a str, raises a TypeError naming its Python type.
  vm::throw_type(std::string("expected an embedding vector, not ") + vmpy::pytype_name(h));
}

// Works for any iterable. A Float32Batch also qualifies because its __iter__ yields Float32Array
// rows, which is how batch_cosine_similarity accepts a batch.
std::vector<E::VectorPtr> vector_list_arg(nb::handle seq) {
  std::vector<E::VectorPtr> out;
  for (nb::handle item : seq) out.push_back(vector_arg(item));
  return out;
}

// The list form of a plain vector: the stored numbers with their kinds.
nb::list plain_list(const E::PlainVector& v) {
  nb::list out = vmpy::new_list();
  auto values = v.values();
  auto kinds = v.kinds();
  for (size_t i = 0; i < values.size(); ++i) {
    // An empty kinds array means the vector kept no per-element kinds, so each element is emitted
    // as a float.
    E::PlainVector::Kind k = kinds.empty() ? E::PlainVector::Kind::Float : kinds[i];
    if (k == E::PlainVector::Kind::Int) out.append(vmpy::checked(PyLong_FromDouble(values[i])));  // exact, any size
    else if (k == E::PlainVector::Kind::Bool) out.append(nb::bool_(values[i] != 0.0));
    else out.append(nb::float_(values[i]));
  }
  return out;
}

// PlainVector.data / tolist(): the vector's own list, made once per wrapper.
nb::object plain_data(nb::handle self) {
  // Depends on the class being bound with nb::dynamic_attr(); otherwise instances would have no
  // __dict__ to cache the list in.
  nb::dict d = nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
  // Later reads return the list stored on the first call, so edits made to that list are visible
  // through tolist(), .data, indexing and iteration.
  if (d.contains("data")) return d["data"];
  nb::object list = plain_list(*nb::cast<PlainPtr>(self));
  d["data"] = list;
  return list;
}

// Backs both PlainVector(data) and PlainVector.from_list; every element is checked before any
// vector is built.
PlainPtr plain_from_list(nb::handle data) {
  vm::Json values = vmpy::arg_list(data, "data");
  for (const auto& x : values)
    if (!vm::is_py_number(x))
      vm::throw_type(std::string("PlainVector elements must be numbers, not ") + vm::py_type_name(x));
  // Forcing Plain64 makes the result a PlainVector even when the active backing is the float32
  // array, which is what makes the cast below valid.
  E::VectorPtr v = E::vector_from_json(values, "data", E::Backing::Plain64);
  return std::const_pointer_cast<E::PlainVector>(std::static_pointer_cast<const E::PlainVector>(v));
}

// PyLong_Check also accepts bool, so dividing by True divides by 1.0.
double number_arg(nb::handle h) {
  if (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr())) return vmpy::arg_float(h, "scalar");
  // Other operands, including numeric strings, raise the same TypeError message Python uses for an
  // unsupported division.
  throw nb::type_error("unsupported operand type for /");
}

// Python slice of a float32 array: a new array of the selected elements.
E::VectorPtr slice_array(const E::ArrayVector& v, nb::slice s) {
  // compute clamps the slice to the vector's size. Example: size 5 with [::2] gives start 0, step
  // 2, len 3, which selects indices 0, 2 and 4.
  auto [start, stop, step, len] = s.compute(v.size());
  std::vector<float> out;
  out.reserve(len);
  auto xs = v.values();
  // The index arithmetic is signed because the step may be negative: [::-1] on size 5 gives start
  // 4, step -1, len 5, visiting 4, 3, 2, 1, 0.
  for (size_t i = 0; i < len; ++i)
    out.push_back(xs[static_cast<size_t>(static_cast<Py_ssize_t>(start) + static_cast<Py_ssize_t>(i) * step)]);
  (void)stop;
  return std::make_shared<E::ArrayVector>(std::move(out));
}

// Casts self back to the shared client pointer so a CacheView can share ownership of it.
E::ClientPtr client_arg(nb::handle h) { return nb::cast<E::ClientPtr>(h); }

// The request headers of one service call: a dict of str to str.
E::HttpHeaders headers_arg(nb::handle headers) {
  // The headers must form a dict; it is copied into JSON, then each value is checked in turn.
  vm::Json map = vmpy::arg_dict(headers, "headers");
  E::HttpHeaders out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // A non-str value stops the conversion with a TypeError naming that value's type; no request
    // is made.
    if (!it.value().is_string())
      vm::throw_type(std::string("header values must be str, not ") + vm::py_type_name(it.value()));
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Picks the result form from the active backing: a plain Python list of PlainVector wrappers, or
// one stacked Float32Batch.
nb::object batch_result(std::vector<E::VectorPtr> rows) {
  if (E::active_backing() == E::Backing::Plain64) {
    nb::list out = vmpy::new_list();
    for (const auto& r : rows) out.append(wrap_vector(r));
    return out;
  }
  // stack_vectors returns a const batch; it is cast to mutable only so nanobind can wrap it as
  // Float32Batch.
  return nb::cast(std::const_pointer_cast<E::Batch>(E::stack_vectors(rows)));
}

void bind_vectors(nb::module_& m) {
  nb::class_<E::ArrayVector>(m, "Float32Array")
      .def("__len__", &E::ArrayVector::size)
      .def("__getitem__",
           [](const E::ArrayVector& v, nb::handle idx) -> nb::object {
             // A slice makes a new Float32Array holding copies of the selected elements; an int
             // index returns a Python float.
             if (PySlice_Check(idx.ptr())) return wrap_vector(slice_array(v, nb::borrow<nb::slice>(idx)));
             return nb::float_(v.at_python(vmpy::arg_int(idx, "index")));
           },
           nb::sig("def __getitem__(self, arg: int | slice, /) -> float | Float32Array"))
      .def("__iter__", [](nb::handle self) { return nb::iter(nb::getattr(self, "tolist")()); },
           nb::sig("def __iter__(self) -> typing.Iterator[float]"))
      .def("tolist", [](const E::ArrayVector& v) { return vmpy::float_list(v.tolist()); },
           nb::sig("def tolist(self) -> list[float]"))
      .def_prop_ro("shape", [](const E::ArrayVector& v) { return nb::make_tuple(v.size()); },
                   nb::for_getter(nb::sig("def shape(self) -> tuple[int]")))
      .def_prop_ro("dtype", [](const E::ArrayVector&) { return "float32"; })
      .def("__truediv__", [](const E::ArrayVector& v, nb::handle s) { return wrap_vector(v.divide(number_arg(s))); },
          nb::sig("def __truediv__(self, arg: float, /) -> Float32Array"))
      .def("__repr__", [](const E::ArrayVector& v) {
        // The repr shows the values as a Python float list, e.g. Float32Array([0.5, 1.0]).
        return "Float32Array(" + nb::cast<std::string>(nb::repr(vmpy::float_list(v.tolist()))) + ")";
      });

  nb::class_<E::Batch>(m, "Float32Batch")
      .def("__len__", &E::Batch::rows)
      .def("__getitem__",
           [](const E::Batch& b, nb::handle idx) -> nb::object {
             int64_t i = vmpy::arg_int(idx, "index");
             int64_t n = static_cast<int64_t>(b.rows());
             // Negative indices count from the end: with 3 rows, -1 maps to 2, while 3 or -4 raise
             // an IndexError whose message gives the index and size.
             int64_t pos = i < 0 ? i + n : i;
             if (pos < 0 || pos >= n)
               vm::throw_index("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                               std::to_string(n));
             return wrap_vector(b.row(static_cast<size_t>(pos)));
           },
           nb::sig("def __getitem__(self, arg: int, /) -> Float32Array"))
      .def("__iter__",
           [](nb::handle self) {
             const auto& b = nb::cast<const E::Batch&>(self);
             nb::list rows = vmpy::new_list();
             // Every row is wrapped before iteration starts, so the iterator works over a finished
             // list.
             for (size_t i = 0; i < b.rows(); ++i) rows.append(wrap_vector(b.row(i)));
             return nb::iter(rows);
           },
           nb::sig("def __iter__(self) -> typing.Iterator[Float32Array]"))
      .def_prop_ro("shape", [](const E::Batch& b) { return nb::make_tuple(b.rows(), b.cols()); },
                   nb::for_getter(nb::sig("def shape(self) -> tuple[int, int]")))
      .def("tolist", [](const E::Batch& b) {
        nb::list out = vmpy::new_list();
        // Each row is converted separately, giving a list of float lists in row order.
        for (size_t i = 0; i < b.rows(); ++i) out.append(vmpy::float_list(b.row(i)->tolist()));
        return out;
      }, nb::sig("def tolist(self) -> list[list[float]]"));

  nb::class_<E::PlainVector>(m, "PlainVector",
                             "A vector of Python floats, used when no numeric array library is available.\n"
                             "Supports len(), indexing, iteration and division by a number.",
                             nb::dynamic_attr())
      .def(nb::new_([](nb::handle data) { return plain_from_list(data); }),
          nb::arg("data").none(),
           "Build a vector from ``data``, a list of numbers (int or float).\n"
           "Raises TypeError when ``data`` is not a list or holds a non-number.")
      .def("__len__", &E::PlainVector::size)
      .def("__getitem__", [](nb::handle self, nb::handle idx) { return plain_data(self)[idx]; },
          nb::sig("def __getitem__(self, arg: int | slice, /) -> object"))
      .def("__iter__", [](nb::handle self) { return nb::iter(plain_data(self)); },
           nb::sig("def __iter__(self) -> typing.Iterator[float]"))
      .def(
          "tolist", [](nb::handle self) { return plain_data(self); }, "The elements as a list of floats.",
          nb::sig("def tolist(self) -> list[float]"))
      .def_prop_ro(
          "data", [](nb::handle self) { return plain_data(self); },
          "The elements as a list of floats (the same list on each read).")
      .def_prop_ro(
          "shape", [](const E::PlainVector& v) { return nb::make_tuple(v.size()); },
          nb::for_getter(nb::sig("def shape(self) -> tuple[int]")), "The tuple ``(len(self),)``.")
      .def("__truediv__", [](const E::PlainVector& v, nb::handle s) { return wrap_vector(v.divide(number_arg(s))); },
          nb::sig("def __truediv__(self, arg: float, /) -> PlainVector"))
      .def_static(
          "zeros", [](nb::handle size) { return wrap_vector(E::PlainVector::zeros(vmpy::arg_int(size, "size"))); },
          nb::sig("def zeros(size: int) -> PlainVector"),
          nb::arg("size").none(),
          "A vector of ``size`` zeros. ``size`` is an integer (any number is truncated).\n"
          "Returns a PlainVector.")
      .def_static(
          "from_list", [](nb::handle data) { return plain_from_list(data); },
              nb::sig("def from_list(data: list[float]) -> PlainVector"),
              nb::arg("data").none(),
          "Same as ``PlainVector(data)``: ``data`` is a list of numbers.")
      .def_static(
          "dot", [](const E::PlainVector& a, const E::PlainVector& b) { return E::PlainVector::dot(a, b); },
          nb::arg("a"), nb::arg("b"),
          "The dot product of two PlainVectors ``a`` and ``b`` of the same length, a float.")
      .def_static(
          "norm", [](const E::PlainVector& v) { return E::PlainVector::norm(v); }, nb::arg("v"),
          "The Euclidean (L2) norm of the PlainVector ``v``, a float.")
      .def("__repr__",
           [](nb::handle self) { return "PlainVector(" + nb::cast<std::string>(nb::repr(plain_data(self))) + ")"; });

  m.def(
      "create_vector",
      [](nb::handle data) { return wrap_vector(E::vector_from_json(vmpy::arg_list(data, "data"), "data")); },
      nb::sig("def create_vector(data: list[float]) -> Float32Array | PlainVector"),
      nb::arg("data").none(),
      "Make an embedding vector from ``data``, a list of numbers.\n"
      "Returns a float32 array (or a PlainVector when no array library is available).\n"
      "Raises TypeError when ``data`` is not a list or holds a non-number.");
  m.def(
      "zeros_vector", [](nb::handle size) { return wrap_vector(E::zeros_vector(vmpy::arg_int(size, "size"))); },
      nb::sig("def zeros_vector(size: int) -> Float32Array | PlainVector"),
      nb::arg("size").none(),
      "An embedding vector of ``size`` zeros (``size`` an integer).\n"
      "The all-zero vector is what a failed embedding returns.");
  m.def(
      "vector_norm", [](nb::handle v) { return E::vector_norm(*vector_arg(v)); },
          nb::sig("def vector_norm(v: Float32Array | PlainVector | list[float]) -> float"),
          nb::arg("v").none(),
      "The Euclidean (L2) norm of vector ``v`` (a vector or a list of numbers), a float.");
  m.def(
      "vector_dot", [](nb::handle a, nb::handle b) { return E::vector_dot(*vector_arg(a), *vector_arg(b)); },
      nb::sig("def vector_dot(a: Float32Array | PlainVector | list[float], b: Float32Array | PlainVector"
              " | list[float]) -> float"),
      nb::arg("a").none(), nb::arg("b").none(),
      "The dot product of vectors ``a`` and ``b`` (vectors or lists of numbers), a float.");
  m.def(
      "stack_vectors",
      [](nb::handle vectors) -> nb::object {
        // Only an exact list passes; tuples and list subclasses raise before any element is looked
        // at.
        if (!PyList_CheckExact(vectors.ptr())) vmpy::raise_arg_type("vectors", "list", vectors);
        // Without the array library a batch is the very list it was given.
        if (E::active_backing() == E::Backing::Plain64) return nb::borrow(vectors);
        // With the array backing each element is converted through vector_arg, then the rows are
        // stacked in input order.
        return nb::cast(std::const_pointer_cast<E::Batch>(E::stack_vectors(vector_list_arg(vectors))));
      },
      nb::sig("def stack_vectors(vectors: list[typing.Any]) -> Float32Batch | list[typing.Any]"),
      nb::arg("vectors").none(),
      "Stack ``vectors``, a list of vectors of one length, into a batch (rows in order).\n"
      "Raises TypeError when ``vectors`` is not a list and ValueError when the lengths differ.");
  // Replaces the generated signature of the handle-taking nb::new_ with the readable one.
  vmpy::describe_new(m.attr("PlainVector"), "def __init__(self, data: list[float]) -> None");
}

// Binds the cache view, the RemoteEmbeddingClient class, and the module functions built on the
// process-wide client.
void bind_client(nb::module_& m) {
  nb::class_<CacheView>(m, "_CacheView")
      .def("__len__", [](const CacheView& c) { return without_gil([&] { return c.client->cache_size(); }); })
      .def("__contains__", [](const CacheView& c, nb::handle key) {
        // Only exact str keys can match; any other key, including a str subclass, answers False
        // without a lookup.
        if (!PyUnicode_CheckExact(key.ptr())) return false;
        std::string k = nb::cast<std::string>(key);
        // The key is copied into a std::string first, so the lookup runs with the GIL released.
        return without_gil([&] { return c.client->cache_contains_key(k); });
      });

  using C = E::RemoteEmbeddingClient;
  nb::class_<C> cls(m, "RemoteEmbeddingClient",
                    "Turns texts into L2-normalised embedding vectors through a remote embedding\n"
                    "service (a Gradio call endpoint, or a REST endpoint), with a cache keyed by the\n"
                    "text's SHA-256.\n"
                    "\n"
                    "Service failures never raise: a line starting \"[Embedding] \" goes to standard\n"
                    "error and the call returns an all-zero vector, which is not cached.");
  // Exposed as class attributes, so Python can read them without making a client.
  cls.attr("DEFAULT_API_URL") = C::DEFAULT_API_URL;
  cls.attr("DEFAULT_DIMENSION") = C::DEFAULT_DIMENSION;
  // Every parameter arrives as a bare handle so that its conversion order, and the resulting error
  // messages, are set by the steps below.
  cls.def(nb::new_([](nb::handle api_url, nb::handle api_key, nb::handle model_name, nb::handle dimension,
                      nb::handle timeout, nb::handle cache_embeddings, nb::handle cache_path) {
            E::ClientOptions o;
            // Numbers and truth values first, then exact types, each in
            // declaration order.
            o.dimension = vmpy::arg_int_or_none(dimension, "dimension");
            o.timeout = vmpy::arg_int(timeout, "timeout");
            o.cache_embeddings = vmpy::arg_bool(cache_embeddings);
            o.api_url = vmpy::arg_str_or_none(api_url, "api_url");
            o.api_key = vmpy::arg_str_or_none(api_key, "api_key");
            o.model_name = vmpy::arg_str(model_name, "model_name");
            o.cache_path = vmpy::arg_str_or_none(cache_path, "cache_path");
            // The client is built without the GIL; per the docstring, this is when an existing
            // cache file is loaded.
            return without_gil([&] { return std::make_shared<C>(o); });
          }),nb::arg("api_url").none() = nb::none(), nb::arg("api_key").none() = nb::none(),
          nb::arg("model_name").none() = "dense-embedding", nb::arg("dimension").none() = nb::none(),
          nb::arg("timeout").none() = 60, nb::arg("cache_embeddings").none() = true,
          nb::arg("cache_path").none() = nb::none(),
          "Configure the client.\n"
          "\n"
          "Args:\n"
          "    api_url: service address (str); None or empty reads REMOTE_EMBEDDING_URL,\n"
          "        then EMBEDDING_API_URL, then uses DEFAULT_API_URL (a local address).\n"
          "        An address containing \"/gradio_api/\" speaks the Gradio call protocol.\n"
          "    api_key: bearer key (str) or None to read EMBEDDING_API_KEY; never printed.\n"
          "    model_name: model name sent to a REST service (str, default \"dense-embedding\").\n"
          "    dimension: expected vector length (int) or None to read\n"
          "        REMOTE_EMBEDDING_DIMENSION, else DEFAULT_DIMENSION (768); replaced by\n"
          "        the length of the vectors the service returns.\n"
          "    timeout: seconds per connection attempt and per wait for data (int, default 60).\n"
          "    cache_embeddings: keep vectors in the cache (bool, default True).\n"
          "    cache_path: directory of the cache file \"embedding_cache.json\" (str) or\n"
          "        None for an in-memory cache only; an existing file there is loaded.\n"
          "\n"
          "Raises TypeError for an argument of the wrong type and ValueError when\n"
          "REMOTE_EMBEDDING_DIMENSION is used and is not a whole number from 1 to\n"
          "65536.")
      .def_prop_ro("api_url", &C::api_url, "The service address in use (str).")
      .def_prop_ro(
          "api_key",
          [](const C& c) -> nb::object { return c.api_key() ? nb::object(vmpy::to_pystr(*c.api_key())) : nb::none(); },
          "The bearer key in use (str), or None.")
      .def_prop_ro("model_name", &C::model_name, "The model name sent to a REST service (str).")
      .def_prop_ro("dimension", &C::dimension,
                   "The vector length: that of the last vector the service returned, else the configured one (int).")
      .def_prop_ro("timeout", &C::timeout, "Seconds per connection attempt and per wait for data (int).")
      .def_prop_ro("cache_embeddings", &C::cache_embeddings, "Whether vectors are kept in the cache (bool).")
      .def_prop_ro("_is_gradio", &C::is_gradio)
      .def_prop_ro("_cache_path",
                   [](const C& c) -> nb::object {
                     // None when the client was configured without a cache directory, so it keeps
                     // its cache in memory only.
                     return c.cache_path() ? nb::object(vmpy::to_pystr(*c.cache_path())) : nb::none();
                   })
      .def_prop_ro("_cache", [](nb::handle self) { return CacheView{client_arg(self)}; })
      .def(
          "_load_cache", [](C& c) { without_gil([&] { c.load_cache(); }); },
          nb::sig("def _load_cache(self) -> None"))
      .def(
          "_save_cache", [](C& c) { without_gil([&] { c.save_cache(); }); },
          nb::sig("def _save_cache(self) -> None"))
      .def(
          "_get_cache_key", [](const C&, nb::handle text) { return C::cache_key(vmpy::arg_str(text, "text")); },
          nb::sig("def _get_cache_key(self, text: str) -> str"),
          nb::arg("text").none())
      .def(
          "embed",
          [](C& c, nb::handle text) {
            std::string t = vmpy::arg_str(text, "text");
            // The whole embed, including any service call, runs with the GIL released.
            E::VectorPtr v = without_gil([&] { return c.embed(t); });
            return wrap_vector(v);
          },
          nb::sig("def embed(self, text: str) -> Float32Array | PlainVector"),
          nb::arg("text").none(),
          "The embedding vector of ``text`` (a str).\n"
          "A cached vector is returned as is; otherwise the service is asked. On any\n"
          "service failure prints one \"[Embedding] \" line and returns an all-zero vector\n"
          "of ``dimension`` elements (not cached). Raises TypeError when ``text`` is not a str.")
      .def(
          "embed_batch",
          [](C& c, nb::handle texts, nb::handle max_workers) -> nb::object {
            // max_workers is converted before texts is checked, so a bad max_workers is reported
            // first.
            int64_t workers = vmpy::arg_int(max_workers, "max_workers");
            if (!PyList_CheckExact(texts.ptr())) vmpy::raise_arg_type("texts", "list", texts);
            // An empty list returns an empty Python list under either backing, never an empty
            // Float32Batch.
            if (PyList_GET_SIZE(texts.ptr()) == 0) return vmpy::new_list();
            // An item that is not text fails like embed(item) would; it is
            // raised, in input order, after every item has run.
            std::vector<C::BatchItem> items;
            for (nb::handle item : texts) {
              try {
                items.emplace_back(vmpy::arg_str(item, "text"));
              } catch (...) {
                // The conversion failure is stored with its item's position rather than raised
                // now, so the remaining texts are still embedded.
                items.emplace_back(std::current_exception());
              }
            }
            // Items and their stored exceptions go to the core together, which preserves input
            // order for both results and errors.
            std::vector<E::VectorPtr> rows = without_gil([&] { return c.embed_batch_items(items, workers); });
            return batch_result(std::move(rows));
          },
          nb::sig("def embed_batch(self, texts: list[str], max_workers: int = 10) -> Float32Batch | list[typing.Any]"),
          nb::arg("texts").none(), nb::arg("max_workers").none() = 10,
          "The embedding vectors of ``texts`` (a list of str), in input order.\n"
          "Texts are embedded on up to ``max_workers`` threads (int, default 10, at\n"
          "least 1); failed ones give all-zero vectors as ``embed`` does. An empty list\n"
          "returns an empty result. Raises TypeError when ``texts`` is not a list or an\n"
          "item is not a str, ValueError when ``max_workers`` is below 1.")
      .def(
          "_call_api",
          [](C& c, nb::handle text) {
            std::string t = vmpy::arg_str(text, "text");
            return wrap_vector(without_gil([&] {
              E::VectorPtr v = c.call_service(t);
              // A null result from call_service is turned into zeros of the client's current
              // dimension.
              return v ? v : E::zeros_vector(c.dimension());
            }));
          },
          nb::sig("def _call_api(self, text: str) -> Float32Array | PlainVector"),
          nb::arg("text").none())
      .def(
          "_call_gradio_api",
          [](C& c, nb::handle text, nb::handle headers) {
            std::string t = vmpy::arg_str(text, "text");
            // Headers are checked under the GIL before the request, so a bad header value raises
            // before any network call.
            E::HttpHeaders h = headers_arg(headers);
            return wrap_vector(without_gil([&] {
              E::VectorPtr v = c.call_gradio(t, h);
              // The same zero fallback as _call_api, using the dimension in effect after the call.
              return v ? v : E::zeros_vector(c.dimension());
            }));
          },
          nb::arg("text").none(), nb::arg("headers").none(),
          nb::sig("def _call_gradio_api(self, text: str, headers: dict[str, str]) -> Float32Array | PlainVector"))
      .def(
          "_call_rest_api",
          [](C& c, nb::handle text, nb::handle headers) {
            std::string t = vmpy::arg_str(text, "text");
            E::HttpHeaders h = headers_arg(headers);
            // The vector from call_rest is wrapped directly; no zero fallback is applied here.
            return wrap_vector(without_gil([&] { return c.call_rest(t, h); }));
          },
          nb::arg("text").none(), nb::arg("headers").none(),
          nb::sig("def _call_rest_api(self, text: str, headers: dict[str, str]) -> Float32Array | PlainVector"))
      .def(
          "_finalize_embedding",
          [](C& c, nb::handle embedding_list) {
            // The list is copied into JSON under the GIL, and finalize_embedding then runs without
            // it.
            vm::Json list = vmpy::arg_list(embedding_list, "embedding_list");
            E::VectorPtr v = without_gil([&] { return c.finalize_embedding(list); });
            return wrap_vector(v);
          },
          nb::sig("def _finalize_embedding(self, embedding_list: list[float]) -> Float32Array | PlainVector"),
          nb::arg("embedding_list").none())
      .def(
          "_parse_gradio_result",
          [](const C&, nb::handle data) -> nb::object {
            auto r = E::parse_gradio_result(vmpy::to_json(data));
            // An empty optional means no vector could be parsed from the data, and it is reported
            // as None.
            return r ? vmpy::from_json(*r) : nb::none();
          },
          nb::sig("def _parse_gradio_result(self, data: object) -> object"),
          nb::arg("data").none())
      .def(
          "_parse_response",
          [](const C&, nb::handle data) { return vmpy::from_json(E::parse_response(vmpy::to_json(data))); },
          nb::sig("def _parse_response(self, data: object) -> object"),
          nb::arg("data").none())
      .def(
          "cosine_similarity",
          [](const C& c, nb::handle a, nb::handle b) { return c.cosine_similarity(*vector_arg(a), *vector_arg(b)); },
          nb::sig("def cosine_similarity(self, vec1: Float32Array | PlainVector | list[float], vec2: Float32Array"
                  " | PlainVector | list[float]) -> float"),
          nb::arg("vec1").none(), nb::arg("vec2").none(),
          "The cosine similarity of vectors ``vec1`` and ``vec2``, a float;\n"
          "0.0 when either has zero norm.")
      .def(
          "batch_cosine_similarity",
          [](const C& c, nb::handle q, nb::handle docs) {
            // The documents are converted before the query, so an error in doc_vecs is reported
            // ahead of one in query_vec.
            auto d = vector_list_arg(docs);
            auto query = vector_arg(q);
            // Scoring over immutable vectors.
            return without_gil([&] { return c.batch_cosine_similarity(*query, d); });
          },
          nb::sig("def batch_cosine_similarity(self, query_vec: Float32Array | PlainVector | list[float], "
                  "doc_vecs: Float32Batch | list[typing.Any]) -> list[float]"),
          nb::arg("query_vec").none(), nb::arg("doc_vecs").none(),
          "The cosine similarity of ``query_vec`` with each vector of ``doc_vecs``\n"
          "(a list of vectors, or a batch), as a list of floats in order.")
      .def(
          "save_cache", [](C& c) { without_gil([&] { c.save_cache(); }); },
          "Write the cache file now, with the entries other processes saved there since; does nothing without a cache directory. Raises OSError when that file cannot be read, MemoryError when memory runs out (the file stays as it was either way); a save that fails otherwise prints its failure line.")
      .def(
          "clear_cache", [](C& c) { without_gil([&] { c.clear_cache(); }); },
          "Empty the cache and delete its cache file. Raises OSError when the file cannot be removed.");

  m.def(
      "get_embedding_client",
      [](nb::handle cache_path) {
        // Only used when this call creates the client; otherwise the existing client is returned
        // as it is.
        auto dir = vmpy::arg_str_or_none(cache_path, "cache_path");
        return without_gil([&] { return E::get_embedding_client(dir); });
      },
      nb::sig("def get_embedding_client(cache_path: str | None = None) -> RemoteEmbeddingClient"),
      nb::arg("cache_path").none() = nb::none(),
      "The process-wide RemoteEmbeddingClient, created on first use.\n"
      "``cache_path`` (str or None) is the cache directory of a client created by\n"
      "this call; later calls return the same client and ignore it.");
  m.def(
      "reset_embedding_client", [] { without_gil([&] { E::reset_embedding_client(); }); },
      "Forget the process-wide client; the next get_embedding_client() creates a new one. Returns None.");
  // Reads the current client without creating one; an empty pointer becomes None.
  m.def("_embedding_client_singleton", [] { return E::peek_embedding_client(); });
  m.def(
      "get_embedding",
      [](nb::handle text, nb::handle client) -> nb::object {
        // The text is converted only to check that it is a str; the original object is what gets
        // passed on to embed.
        std::string t = vmpy::arg_str(text, "text");
        if (client.is_none()) {
          E::ClientPtr c = without_gil([&] { return E::get_embedding_client(); });
          // Calls embed through Python attribute lookup, so a client object that overrides embed
          // is honoured.
          return nb::getattr(nb::cast(c), "embed")(text);
        }
        // Any object with an embed method works here, not only a RemoteEmbeddingClient.
        return nb::getattr(client, "embed")(text);
      },
      nb::sig("def get_embedding(text: str, client: RemoteEmbeddingClient | None = None) -> Float32Array"
              " | PlainVector"),
      nb::arg("text").none(), nb::arg("client").none() = nb::none(),
      "The embedding vector of ``text`` (a str) from ``client``, or from the\n"
      "process-wide client when ``client`` is None. See RemoteEmbeddingClient.embed.");
  m.def(
      "get_embeddings",
      [](nb::handle texts, nb::handle client) -> nb::object {
        // The exact-list check runs before a client is picked, so a bad texts argument never
        // creates the process-wide client.
        if (!PyList_CheckExact(texts.ptr())) vmpy::raise_arg_type("texts", "list", texts);
        if (client.is_none()) {
          E::ClientPtr c = without_gil([&] { return E::get_embedding_client(); });
          // embed_batch is called without max_workers, so its default of 10 applies.
          return nb::getattr(nb::cast(c), "embed_batch")(texts);
        }
        return nb::getattr(client, "embed_batch")(texts);
      },
      nb::sig("def get_embeddings(texts: list[str], client: RemoteEmbeddingClient | None = None) -> Float32Batch"
              " | list[typing.Any]"),
      nb::arg("texts").none(), nb::arg("client").none() = nb::none(),
      "The embedding vectors of ``texts`` (a list of str), in order, from ``client``\n"
      "or from the process-wide client when ``client`` is None. See RemoteEmbeddingClient.embed_batch.");
  vmpy::describe_new(m.attr("RemoteEmbeddingClient"),
                     "def __init__(self, api_url: str | None = None, api_key: str | None = None, "
                     "model_name: str = 'dense-embedding', dimension: int | None = None, timeout: int = 60, "
                     "cache_embeddings: bool = True, cache_path: str | None = None) -> None");
}

void bind_embedding(nb::module_& native) {
  nb::module_ m = native.def_submodule("embedding", "Embedding vectors and the embedding service client");
  // A project-private switch selects the list backing (tests of PlainVector
  // semantics through the module functions).
  const char* plain = std::getenv("VELMORA_MCP_PLAIN_VECTORS");
  // Any non-empty value other than "0" switches to list vectors: "1" or "yes" does, while "0" or
  // an empty string leaves the backing as it was.
  if (plain && *plain && std::string(plain) != "0") {
    // Set before the classes are bound and before any vector is made, so every vector this process
    // builds afterwards uses the list backing.
    E::set_active_backing(E::Backing::Plain64);
    vm::diag_err("[Embedding] numeric array library not available; using list-backed vectors (PlainVector)");
  }
  // Read after the switch above, so it reports has_array_library() as it stands at that point.
  m.attr("HAS_ARRAY_LIBRARY") = nb::bool_(E::has_array_library());
  bind_vectors(m);
  bind_client(m);
}

}  // namespace

// Registers bind_embedding under the name embedding, so this submodule is built when the native
// module loads.
VM_REGISTER_BINDINGS(embedding, bind_embedding);
