// velmora_mcp.zonvik_coding.splitwork: our chunking engine (detect_language,
// Splitwork.get_chunker, the chunker and its chunk objects).
#include <nanobind/stl/shared_ptr.h>

#include "common.hpp"
#include "outside/splitwork/chunker.hpp"
#include "outside/splitwork/language.hpp"

namespace vmpy {
namespace {

namespace sw = vm::outside;

// One chunk; to_dict() answers a fresh map each time.
struct CodeChunkObject {
  // This is the chunk's only state; to_dict, name and type each convert from it on every call, so
  // edits to what they return never reach it.
  vm::Json record;
};

// Adds the splitwork submodule: a function, two object classes and the engine's static factory.
void bind_splitwork(nb::module_& native) {
  nb::module_ m = native.def_submodule("splitwork", "The chunking engine");
  // Detection runs with the GIL held; a path ending ".PY" is matched like one ending ".py", by the
  // docstring's case rule.
  m.def(
      "detect_language", [](nb::handle p) { return sw::detect_language(arg_str(p, "file_path")); },
      nb::sig("def detect_language(file_path: str) -> str"),
      nb::arg("file_path").none(),
      "The language of ``file_path`` (str) by its extension, ignoring case; \"text\" for unknown extensions.");

  // No constructor is bound, so Python gets SourceChunk objects only from chunk_file.
  nb::class_<CodeChunkObject>(m, "SourceChunk", "One chunk cut from a source file.")
      .def(
          "to_dict", [](const CodeChunkObject& c) { return from_json(c.record); },
          "The chunk as a dict: \"name\", \"type\" (\"function\", \"method\", \"class\" or\n"
          "\"block\"), \"content\", \"summary\", \"keywords\", \"start_line\" and \"end_line\"\n"
          "(1-based, inclusive), \"calls\", \"parameters\", \"language\", \"file_path\" and \"token_count\".",
          nb::sig("def to_dict(self) -> dict[str, typing.Any]"))
      .def_prop_ro(
          "name", [](const CodeChunkObject& c) { return from_json(c.record["name"]); },
          "The chunk's name (a method's is \"Class.method\").")
      .def_prop_ro(
          "type", [](const CodeChunkObject& c) { return from_json(c.record["type"]); },
          "The chunk's kind: \"function\", \"method\", \"class\" or \"block\".");

  // Chunker has no bound constructor either; its instances come from Splitwork.get_chunker.
  nb::class_<sw::Chunker>(m, "Chunker",
                          "Cuts a source file into chunks: functions, methods and classes where the\n"
                          "language is known, and windows of up to 50 lines for the rest.")
      .def_prop_ro("language", &sw::Chunker::language, "The language this chunker was made for (str).")
      .def(
          "chunk_file",
          [](const sw::Chunker& c, nb::handle content, nb::handle path) {
            std::string text = arg_str(content, "content"), file = arg_str(path, "file_path");
            // Chunking runs without the GIL on the copied strings; the Python objects are made
            // only after it returns, with the GIL held again.
            std::vector<vm::Json> chunks = without_gil([&] { return c.chunk_file(text, file); });
            nb::list out = new_list();
            // Each record is moved into its CodeChunkObject, because chunks is not read again, and
            // then cast to a new Python SourceChunk.
            for (auto& rec : chunks) out.append(nb::cast(CodeChunkObject{std::move(rec)}));
            return out;
          },
          nb::sig("def chunk_file(self, content: str, file_path: str) -> list[SourceChunk]"),
          nb::arg("content").none(), nb::arg("file_path").none(),
          "The chunks of ``content`` (str, the whole file with LF line ends) of the\n"
          "file ``file_path`` (str), in order of their first line, as SourceChunk\n"
          "objects. A class chunk covers its methods, which also come as their own chunks.");

  // Any language value is accepted: one the engine does not know, text or
  // not, gets the fixed-window chunker (the ingestion, not the chunker,
  // decides whether a language is acceptable).
  nb::class_<sw::Splitwork>(m, "Splitwork", "The chunking engine: hands out a chunker per language.")
      .def_static(
          "get_chunker",
          [](nb::handle lang) {
            // An exact str goes through arg_str; anything else, including a str subclass or None
            // (the argument allows None), is turned into text by str_utf8.
            return sw::Splitwork::get_chunker(PyUnicode_CheckExact(lang.ptr()) ? arg_str(lang, "language")
                                                                               : str_utf8(lang));
          },
          nb::sig("def get_chunker(language: str) -> Chunker"),
          nb::arg("language").none(),
          "The Chunker for ``language``; a language the engine does not know gets the\n"
          "fixed-window chunker.");
}

// Registers bind_splitwork under the name splitwork.
VM_REGISTER_BINDINGS(splitwork, bind_splitwork);

}  // namespace
}  // namespace vmpy
