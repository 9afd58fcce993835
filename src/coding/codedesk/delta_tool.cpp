// delta_update: re-chunks an edited file, compares its chunk hashes with the
// stored ones, stores the new chunk list and then retires the vectors of the
// hashes that left the file (unless another stored file still holds them),
// all under the agent's lock. The file is read and cut, and its new chunks
// embedded, before the lock is taken (as index_file does), so the lock is
// never held across the embedding service's answers or the embedding
// cache's writes; the context keeps the stamp of the text read, so a file
// changed meanwhile compares stale.
#include <new>
#include <unordered_set>

#include "base/files.hpp"
#include "coding/codedesk/chunk_records.hpp"
#include "coding/codeingest/codeingest.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/paths.hpp"
#include "coding/codedesk/records.hpp"
#include "coding/codedesk/source_file.hpp"

namespace vm::codedesk {
namespace {

// Hash ids in first-insertion order, compared by their JSON text.
struct HashSet {
  std::vector<Json> items;
  std::unordered_set<std::string> keys;
  void add(const Json& h) {
    if (keys.insert(json_dumps(h)).second) items.push_back(h);
  }
  bool has(const Json& h) const { return keys.count(json_dumps(h)) > 0; }
};

}  // namespace

Json Codedesk::delta_update(const std::string& agent_id, const std::string& file_path, const Answers& before_store) {
  const std::string normalized = py_normpath(file_path);
  if (!user_path_exists(normalized)) return error_result("File not found: " + normalized);

  s_.engine->load();
  s_.engine->load_chunker();
  Json language;
  Json new_chunks;
  Json source;  // the stamp of the text the chunks are cut from, taken with its read
  try {
    SourceText content = read_source_text(normalized);
    source = std::move(content.stamp);
    language = s_.engine->detect_language(normalized);
    new_chunks = chunk_records(*s_.engine, language, content.text, normalized);
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is MemoryError, never a failed chunking
  } catch (const std::exception& e) {
    return error_result("Chunking failed: " + error_text(e));
  }
  const codeembeds::ReadyVectors ready = s_.ingest->embed_ahead(agent_id, new_chunks);

  // From reading the stored hashes to the last vector deletion.
  AgentStep step(s_.data_root, agent_id);
  HashSet old_hashes;
  for (const Json& h : stored_hash_ids(agent_id, normalized)) old_hashes.add(h);

  HashSet new_hashes;
  for (Json& chunk : new_chunks) {
    if (!py_truthy(get_or(chunk, "hash_id", Json()))) {
      const Json& content = get_ref(chunk, "content", kEmptyText);
      if (py_truthy(content)) chunk["hash_id"] = codeingest::content_hash(as_text(content, "content"));
    }
    const Json& h = get_ref(chunk, "hash_id", kNull);
    if (py_truthy(h)) new_hashes.add(h);
  }

  int64_t added = 0, unchanged = 0;
  for (const Json& h : new_hashes.items) (old_hashes.has(h) ? unchanged : added) += 1;
  Json removed = Json::array();
  for (const Json& h : old_hashes.items)
    if (!new_hashes.has(h)) removed.push_back(h);

  // The answer: the context is stored; "partial": its new vectors, or the
  // deletions, did not reach the vector file (logged). Both are handed over
  // before the ingestion's first write.
  Json applied = Json::object();
  applied["status"] = "delta_applied";
  applied["file_path"] = normalized;
  applied["chunks_added"] = added;
  applied["chunks_removed"] = static_cast<int64_t>(removed.size());
  applied["chunks_unchanged"] = unchanged;
  applied["total_chunks"] = static_cast<int64_t>(new_chunks.size());
  std::vector<Json> answers{applied, applied};
  answers[1]["status"] = "partial";  // the key keeps its place
  Answers hand_over;
  if (before_store) hand_over = [&](const std::vector<Json>&) { before_store(answers); };

  // Each step leaves what a reader relies on whole should the process die
  // before the next: the ingestion saves the new vectors (an append) before
  // the context that names them; only then are the vectors no stored file
  // still needs dropped, so a failing store leaves every vector in place.
  const Json stored =
      s_.ingest->process_file_chunks(agent_id, normalized, new_chunks, as_text(language, "language"), source, hand_over,
                                     &ready);
  // The ingestion answers "partial" when the new vectors did not save. The
  // context is stored now: nothing from here on raises for lack of memory.
  const Json& status = stored.is_object() ? get_ref(stored, "status", kNull) : kNull;
  bool saved = !(status.is_string() && status.get_ref<const std::string&>() == "partial");
  // The old chunks' vectors are retired, not removed: the file is
  // rewritten only when compacting it is due.
  saved = (removed.empty() || drop_unused_vectors(agent_id, removed, false)) && saved;
  return std::move(answers[saved ? 0 : 1]);
}

}  // namespace vm::codedesk
