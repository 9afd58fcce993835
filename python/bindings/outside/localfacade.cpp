// velmora_mcp.zonvik.localfacade: the answer shaping of the local memory
// facade (the facade itself only forwards, in Python).
#include "common.hpp"
#include "outside/localfacade/search_answer.hpp"

namespace vmpy {
namespace {

void bind_localfacade(nb::module_& native) {
  nb::module_ m = native.def_submodule("localfacade", "The local memory facade");
  // The arguments are converted inside the call expression, and the shaping runs with the GIL
  // held; this call only wraps hits that a search has already found.
  m.def(
      "vector_search_answer",
      [](nb::handle hits, nb::handle score_key, nb::handle kind) {
        return from_json(vm::outside::vector_search_answer(arg_list(hits, "hits"), arg_str(score_key, "score_key"),
                                                           arg_str(kind, "kind")));
      },
      nb::sig("def vector_search_answer(hits: list[dict[str, typing.Any]], score_key: str, kind: str) -> dict[str, typing.Any]"),
      nb::arg("hits").none(), nb::arg("score_key").none(), nb::arg("kind").none(),
      "Wrap a vector search's hit list: {\"status\": \"OK\", \"results\", \"count\",\n"
      "\"search_type\"}. The type is `kind` when the first hit carries `score_key`,\n"
      "\"keyword\" when it does not (the store fell back), \"none\" without hits.");
}

}  // namespace
// Registers bind_localfacade under the name localfacade; here the registration sits inside vmpy
// but outside the anonymous namespace.
VM_REGISTER_BINDINGS(localfacade, bind_localfacade);
}  // namespace vmpy
