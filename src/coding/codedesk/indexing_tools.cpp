// index_file and the ingestion it shares with its aliases: language
// detection, chunking from disk when no chunks are given, and one timed call
// of the ingestion service.
#include <new>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "coding/codedesk/chunk_records.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/records.hpp"
#include "coding/codedesk/source_file.hpp"

namespace vm::codedesk {

Json Codedesk::index_file(const std::string& agent_id, const std::string& file_path, std::optional<Json> chunks,
                          const Answers& before_store) {
  return gate_map_result(ingest_file(agent_id, file_path, std::move(chunks), before_store), "index_file");
}

Json Codedesk::ingest_file(const std::string& agent_id, const std::string& file_path, std::optional<Json> chunks,
                           const Answers& before_store) {
  // Loading the engine and detecting the language run on every call, outside
  // the chunking error capture: their errors reach the caller.
  s_.engine->load();
  const Json language = s_.engine->detect_language(file_path);

  // The stamp of the text the chunks are cut from, taken with its read.
  std::optional<Json> source;
  if (!chunks) {
    if (!user_path_exists(file_path)) return error_result("File not found for auto-chunking: " + file_path);
    s_.engine->load_chunker();  // a missing chunker class reaches the caller
    try {
      SourceText content = read_source_text(file_path);
      source = std::move(content.stamp);
      chunks = chunk_records(*s_.engine, language, content.text, file_path);
    } catch (const std::bad_alloc&) {
      throw;  // out of memory is MemoryError, never a failed chunking
    } catch (const std::exception& e) {
      return error_result("Auto-chunking failed: " + error_text(e));
    }
  }

  double start = perf_ms();
  // The ingestion's own argument test: a language that is not text fails
  // here, as the caller's error, never as a chunking failure.
  const std::string& language_text = as_text(language, "language");
  Json result;
  {
    // Embedded before the agent's lock: no other step waits on the
    // embedding service.
    const codeembeds::ReadyVectors ready = s_.ingest->embed_ahead(agent_id, *chunks);
    // Which hashes already have a vector is decided, and the context that
    // relies on them stored, with no vector deletion in between.
    AgentStep step(s_.data_root, agent_id);
    const Json earlier = stored_hash_ids(agent_id, py_normpath(file_path));
    result = s_.ingest->process_file_chunks(agent_id, file_path, *chunks, language_text, source, before_store, &ready);
    // Indexing a file again replaces its context: the chunks of the one it
    // replaced that no stored context names now lose their vectors and
    // chunk cache records, retired as an edit's are. The context is stored
    // by now; a failure here is told and leaves them in place.
    if (!earlier.empty()) drop_unused_vectors(agent_id, earlier, false);
  }
  result = gate_map_result(std::move(result), "process_file_chunks");
  record_perf("indexing", perf_ms() - start);
  return result;
}

}  // namespace vm::codedesk
