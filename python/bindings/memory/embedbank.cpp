// velmora_mcp.zonvik.embedbank: the memory vector store.
#include <nanobind/stl/shared_ptr.h>

#include "embedbank_binding.hpp"

namespace vmpy {
namespace {

using eb::LocalEmbedbank;
using Bank = std::shared_ptr<LocalEmbedbank>;

nb::object as_path(const std::string& p) { return nb::module_::import_("pathlib").attr("Path")(to_pystr(p)); }

nb::list float_list(const std::vector<double>& xs) {
  nb::list out;
  for (double x : xs) out.append(nb::float_(x));
  return out;
}

// A search's arguments, gated in declaration order: numbers first, then
// exact types.
struct SearchArgs {
  std::string agent, query;
  vm::Json memories;
  int64_t top_k;
};
SearchArgs search_args(int64_t top_k, nb::handle a, nb::handle q, nb::handle m) {
  SearchArgs s;
  s.top_k = top_k;
  s.agent = arg_str(a, "agent_id");
  s.query = arg_str(q, "query");
  s.memories = arg_list(m, "memories");
  return s;
}

void bind_embedbank(nb::module_& native) {
  nb::module_ m = native.def_submodule("embedbank", "The memory vector store");
  nb::class_<LocalEmbedbank>(m, "LocalEmbedbank")
      .def(nb::new_([](nb::handle root_path, nb::handle embedding_client, nb::handle auto_embed) {
             bool autoe = arg_bool(auto_embed);
             std::string root = arg_str(root_path, "root_path");
             std::shared_ptr<eb::IMemoryEmbedder> embedder;
             if (!embedding_client.is_none()) embedder = memory_embedder_for(embedding_client);
             return without_gil([&] { return std::make_shared<LocalEmbedbank>(root, embedder, autoe); });
           }),
           nb::arg("root_path").none() = "./.zonvik_data", nb::arg("embedding_client").none() = nb::none(),
           nb::arg("auto_embed").none() = true)
      .def_prop_ro("root_path", [](const LocalEmbedbank& s) { return as_path(s.root_path()); })
      .def_prop_ro("auto_embed", &LocalEmbedbank::auto_embed)
      .def_prop_ro("embedding_client", [](const LocalEmbedbank& s) { return memory_client_object(s.embedder()); })
      .def("_get_agent_path",
           [](const LocalEmbedbank& s, nb::handle a) { return as_path(s.agent_path(arg_str(a, "agent_id"))); },
           nb::arg("agent_id").none())
      .def("_get_vectors_path",
           [](const LocalEmbedbank& s, nb::handle a) { return as_path(s.vectors_path(arg_str(a, "agent_id"))); },
           nb::arg("agent_id").none())
      .def_static("_to_list",
                  [](nb::handle vector) -> nb::object {
                    if (nb::hasattr(vector, "tolist")) return vector.attr("tolist")();
                    if (nb::hasattr(vector, "data")) return vector.attr("data");
                    return nb::list(vector);
                  },
                  nb::arg("vector"))
      .def("_load_vectors",
           [](LocalEmbedbank& s, nb::handle a) {
             std::string agent = arg_str(a, "agent_id");
             return without_gil_json([&] { return s.load_vectors(agent); });
           },
           nb::arg("agent_id").none())
      .def("_save_vectors",
           [](LocalEmbedbank& s, nb::handle a, nb::handle v) {
             std::string agent = arg_str(a, "agent_id");
             vm::Json vectors = arg_dict(v, "vectors");
             without_gil([&] { s.save_vectors(agent, vectors); });
           },
           nb::arg("agent_id").none(), nb::arg("vectors").none())
      .def("add_vector",
           [](LocalEmbedbank& s, nb::handle a, nb::handle e, nb::handle t) -> nb::object {
             std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id"), text = arg_str(t, "text");
             std::optional<std::vector<double>> v = without_gil([&] { return s.add_vector(agent, entry, text); });
             return v ? nb::object(float_list(*v)) : nb::none();
           },
           nb::arg("agent_id").none(), nb::arg("entry_id").none(), nb::arg("text").none())
      .def("add_vectors_batch",
           [](LocalEmbedbank& s, nb::handle a, nb::handle e) {
             std::string agent = arg_str(a, "agent_id");
             vm::Json entries = arg_list(e, "entries");
             return without_gil([&] { return s.add_vectors_batch(agent, entries); });
           },
           nb::arg("agent_id").none(), nb::arg("entries").none())
      .def("get_vector",
           [](LocalEmbedbank& s, nb::handle a, nb::handle e) -> nb::object {
             std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id");
             vm::embedding::VectorPtr v = without_gil([&] { return s.get_vector(agent, entry); });
             return v ? wrap_vector(v) : nb::none();
           },
           nb::arg("agent_id").none(), nb::arg("entry_id").none())
      .def("delete_vector",
           [](LocalEmbedbank& s, nb::handle a, nb::handle e) {
             std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id");
             return without_gil([&] { return s.delete_vector(agent, entry); });
           },
           nb::arg("agent_id").none(), nb::arg("entry_id").none())
      .def("get_stats",
           [](LocalEmbedbank& s, nb::handle a) {
             std::string agent = arg_str(a, "agent_id");
             return without_gil_json([&] { return s.get_stats(agent); });
           },
           nb::arg("agent_id").none())
      .def("clear_vectors",
           [](LocalEmbedbank& s, nb::handle a) {
             std::string agent = arg_str(a, "agent_id");
             without_gil([&] { s.clear_vectors(agent); });
           },
           nb::arg("agent_id").none())
      .def("keyword_search",
           [](LocalEmbedbank& s, nb::handle q, nb::handle m, nb::handle k) {
             int64_t top_k = arg_int(k, "top_k");
             std::string query = arg_str(q, "query");
             vm::Json memories = arg_list(m, "memories");
             return without_gil_json([&] { return s.keyword_search(query, memories, top_k); });
           },
           nb::arg("query").none(), nb::arg("memories").none(), nb::arg("top_k").none() = 5)
      .def("semantic_search",
           [](LocalEmbedbank& s, nb::handle a, nb::handle q, nb::handle m, nb::handle k, nb::handle t) {
             int64_t top_k = arg_int(k, "top_k");
             double threshold = arg_float(t, "threshold");
             SearchArgs x = search_args(top_k, a, q, m);
             return without_gil_json(
                 [&] { return s.semantic_search(x.agent, x.query, x.memories, x.top_k, threshold); });
           },
           nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("memories").none(),
           nb::arg("top_k").none() = 5, nb::arg("threshold").none() = 0.0)
      .def("hybrid_search",
           [](LocalEmbedbank& s, nb::handle a, nb::handle q, nb::handle m, nb::handle k, nb::handle sw,
              nb::handle kw, nb::handle t) {
             double semantic_weight = arg_float(sw, "semantic_weight");
             double keyword_weight = arg_float(kw, "keyword_weight");
             int64_t top_k = arg_int(k, "top_k");
             double threshold = arg_float(t, "threshold");
             SearchArgs x = search_args(top_k, a, q, m);
             return without_gil_json([&] {
               return s.hybrid_search(x.agent, x.query, x.memories, x.top_k, semantic_weight, keyword_weight,
                                      threshold);
             });
           },
           nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("memories").none(),
           nb::arg("top_k").none() = 5, nb::arg("semantic_weight").none() = 0.6,
           nb::arg("keyword_weight").none() = 0.4, nb::arg("threshold").none() = 0.0);

  m.def("get_embedbank",
        [](nb::handle root_path) {
          std::string root = arg_str(root_path, "root_path");
          return without_gil([&] { return eb::get_embedbank(root); });
        },
        nb::arg("root_path").none() = "./.zonvik_data");
  m.def("reset_embedbank", [] {
    without_gil([&] { eb::reset_embedbank(); });
  });
  m.def("_embedbank_singleton", [] { return eb::peek_embedbank(); });
}

}  // namespace
}  // namespace vmpy

VM_REGISTER_BINDINGS(embedbank, vmpy::bind_embedbank);
