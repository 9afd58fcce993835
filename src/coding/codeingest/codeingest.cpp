#include "coding/codeingest/codeingest.hpp"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "coding/codeingest/chunk_fields.hpp"
#include "coding/codeingest/embedding_text.hpp"
#include "coding/codeingest/keyword_enrichment.hpp"
#include "base/stop_point.hpp"

namespace vm::codeingest {

using codeembeds::StoredVectorPtr;

std::string content_hash(std::string_view content) { return sha256_hex(collapse_whitespace(content)); }

Codeingest::Codeingest(std::shared_ptr<chunkvault::ICodingContextStore> store,
                       std::shared_ptr<codeembeds::ICodeVectorIndex> embedbank,
                       std::shared_ptr<codeembeds::ICodeEmbedder> embedder)
    : store_(std::move(store)), embedbank_(std::move(embedbank)), embedder_(std::move(embedder)) {
  if (!embedder_) embedder_ = embedbank_->embedder();
}

namespace {

// The chunk's hash when it is truthy (it must then be text), else "".
std::string hash_of(const Json& chunk) {
  const Json& hash = get_ref(chunk, "hash_id", kNull);
  return py_truthy(hash) ? gate_text(hash, "hash_id") : "";
}

// A cached record's reusable vector: the record must answer .get, and its
// "vector" must be a non-empty list.
StoredVectorPtr cached_vector(const Json& cached) {
  if (!py_truthy(cached)) return nullptr;
  const Json& vector = get_ref(cached, "vector", kNull);
  if (!py_truthy(vector)) return nullptr;
  return codeembeds::make_stored(gate_list(vector, "vector"));
}

// A chunk as it is stored: a copy (a shallow one in Python; ours is deep)
// with its keywords enriched and, when it has content but no hash, its
// content hash.
Json stored_form(const Json& raw) {
  Json chunk = gate_map(raw, "chunk");
  enrich_keywords(chunk);
  if (!py_truthy(get_ref(chunk, "hash_id", kNull))) {
    auto c = chunk.find("content");
    if (c != chunk.end() && c->is_string() && !c->get_ref<const std::string&>().empty())
      chunk["hash_id"] = content_hash(c->get_ref<const std::string&>());
  }
  return chunk;
}

StoredVectorPtr batch_vector(codeembeds::EmbeddedVector& e) {
  if (!e.bad_type.empty()) throw_type("vector must be list, not " + e.bad_type);
  if (e.other) return codeembeds::make_stored(*e.other);
  return codeembeds::make_stored(std::move(e.numbers));
}

// A failed vector save is never answered as success: the store's answer
// says "partial", and its "chunks_stored" leaves out the chunks whose
// vectors were not saved (they are embedded again next time).
void report_unsaved(Json& answer, const Json& records, const std::unordered_set<std::string>& unsaved) {
  if (!answer.is_object()) return;
  answer["status"] = "partial";
  auto count = answer.find("chunks_stored");
  if (count == answer.end() || !count->is_number_integer()) return;
  int64_t missing = 0;
  for (const Json& record : records)
    if (unsaved.count(hash_of(record))) ++missing;
  *count = count->get<int64_t>() - missing;
}

}  // namespace

Json Codeingest::process_file_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                                     const std::string& language, const std::string& session_id,
                                     const BeforeStore<std::vector<Json>>& before_store,
                                     const std::optional<Json>& source, const codeembeds::ReadyVectors* ready) {
  gate_list(chunks, "chunks");
  // The context is fresh only for the content its chunks were made from:
  // chunks handed in are taken as the file is now, before they are
  // embedded, so a file written meanwhile compares stale.
  const std::optional<Json> stamp = source ? source : store_->source_stamp_now(file_path);
  std::vector<std::string> to_embed;
  std::vector<size_t> embed_index;
  Json enriched = Json::array();
  // The file's new vectors are stored together in one change once its
  // chunks are known; a later chunk with the same hash sees them already.
  codeembeds::VectorList staged;
  std::unordered_set<std::string> staged_hashes;
  bool staged_from_cache = false;
  // Hashes whose vectors the index could not save (it logged why).
  std::unordered_set<std::string> unsaved;
  auto store_staged = [&] {
    codeembeds::VectorList vectors = std::move(staged);
    staged.clear();
    if (vectors.empty()) return;
    bool saved = false;
    try {
      saved = embedbank_->add_vectors_raw(agent_id, vectors);
    } catch (...) {
      for (const auto& v : vectors) unsaved.insert(v.first);
      throw;
    }
    if (!saved)
      for (const auto& v : vectors) unsaved.insert(v.first);
  };

  try {
    for (size_t i = 0; i < chunks.size(); ++i) {
      stop_point();  // the vectors gathered so far are kept, as on any failure
      Json chunk = stored_form(chunks[i]);
      std::string hash = hash_of(chunk);
      bool has_vector = false;
      if (!hash.empty()) {
        has_vector = staged_hashes.count(hash) > 0 || embedbank_->has_vector(agent_id, hash);
        if (!has_vector) {
          if (StoredVectorPtr v = cached_vector(store_->get_cached_chunk(hash))) {
            staged.emplace_back(hash, v);
            staged_hashes.insert(hash);
            staged_from_cache = true;
            has_vector = true;
          }
        }
        if (!has_vector && ready) {
          if (auto r = ready->find(hash); r != ready->end()) {
            if (r->second) {
              staged.emplace_back(hash, r->second);
              staged_hashes.insert(hash);
            }
            has_vector = true;  // a failed one is not asked for twice in one call
          }
        }
      }
      // A chunk without a hash gets no stored vector: with vectors embedded
      // ahead, it is not embedded under the lock either.
      if (!has_vector && !(ready && hash.empty())) {
        std::string text = prepare_embedding_text(chunk);
        if (!text.empty()) {
          to_embed.push_back(std::move(text));
          embed_index.push_back(i);
        }
      }
      if (!hash.empty()) chunk["embedding_id"] = hash;
      drop_key(chunk, "vector");
      enriched.push_back(std::move(chunk));
    }

    if (!to_embed.empty()) {
      try {
        std::vector<codeembeds::EmbeddedVector> vectors = embedder_->embed_batch(to_embed);
        size_t n = std::min(vectors.size(), embed_index.size());
        for (size_t k = 0; k < n; ++k) {
          StoredVectorPtr v = batch_vector(vectors[k]);
          // A failed embedding comes back as zeros: storing it would pass for
          // a real vector and stop the chunk from ever being embedded again.
          if (v->is_numbers() && codeembeds::all_zero(*v)) continue;
          std::string hash = hash_of(enriched[embed_index[k]]);
          if (!hash.empty()) staged.emplace_back(hash, v);
        }
      } catch (const std::bad_alloc&) {
        throw;  // MemoryError for the caller, once what was gathered is stored
      } catch (const std::exception& e) {
        log_.error("Batch embedding failed: " + error_text(e));
      }
    }
  } catch (...) {
    // Whatever was gathered before the failure is kept, as it would be if
    // each vector were stored on its own.
    try {
      store_staged();
    } catch (...) {
    }
    throw;
  }

  // Both answers the call may give (the vectors saved, or not: "partial")
  // are made before its first write, when the store can tell its answer
  // before storing, and handed over.
  std::vector<Json> answers;
  if (std::optional<Json> answer = store_->stored_answer(file_path, enriched, language)) {
    answers.push_back(*answer);
    if (!staged.empty()) {
      std::unordered_set<std::string> all_staged;
      for (const auto& v : staged) all_staged.insert(v.first);
      report_unsaved(answers.emplace_back(std::move(*answer)), enriched, all_staged);
    }
    if (before_store) before_store(answers);
  }

  // A failure to store reused cached vectors reaches the caller; one that
  // only stores fresh embeddings is part of the embedding step and logged.
  // Running out of memory is MemoryError either way: no stored context
  // names those vectors yet.
  if (staged_from_cache) {
    store_staged();
  } else {
    try {
      store_staged();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      log_.error("Batch embedding failed: " + error_text(e));
    }
  }

  // From the first record written until the context naming the records is
  // stored, no clean-up (another agent's edit) takes a record as unnamed.
  const bool caches = std::any_of(enriched.begin(), enriched.end(), [](const Json& r) { return !hash_of(r).empty(); });
  std::optional<store::PathLock> writing = caches ? store_->hold_chunk_cache() : std::nullopt;
  for (const Json& record : enriched)
    if (!hash_of(record).empty()) store_->cache_chunk(record);

  Json answer = gate_map_result(
      stamp ? store_->store_stamped_chunks(agent_id, file_path, enriched, language, session_id, *stamp)
            : store_->store_file_chunks(agent_id, file_path, enriched, language, session_id),
      "process_file_chunks");
  writing.reset();
  if (unsaved.empty()) return answer;
  // The context is stored: the answer made for it before, when the store
  // answered as it told (nothing is made now that could run out of memory),
  // as every staged vector is unsaved then.
  if (answers.size() == 2 && answer == answers[0]) return std::move(answers[1]);
  report_unsaved(answer, enriched, unsaved);
  return answer;
}

codeembeds::ReadyVectors Codeingest::embed_ahead(const std::string& agent_id, const Json& chunks) {
  codeembeds::ReadyVectors ready;
  // The same texts, in the same order, that process_file_chunks would send.
  std::vector<std::string> to_embed, hashes;
  try {
    if (!chunks.is_array()) return ready;
    for (const Json& raw : chunks) {
      stop_point();
      Json chunk = stored_form(raw);
      std::string hash = hash_of(chunk);
      if (hash.empty() || embedbank_->has_vector(agent_id, hash) || cached_vector(store_->get_cached_chunk(hash)))
        continue;
      std::string text = prepare_embedding_text(chunk);
      if (text.empty()) continue;
      to_embed.push_back(std::move(text));
      hashes.push_back(std::move(hash));
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A chunk that cannot be read: process_file_chunks meets it again under
    // the lock and answers as it always has.
    return ready;
  }
  if (to_embed.empty()) return ready;
  try {
    std::vector<codeembeds::EmbeddedVector> vectors = embedder_->embed_batch(to_embed);
    for (size_t k = 0; k < hashes.size(); ++k) {
      StoredVectorPtr v = k < vectors.size() ? batch_vector(vectors[k]) : nullptr;
      // A failed embedding comes back as zeros: never stored. A later chunk
      // of the same hash wins when it has a vector, as when stored.
      if (v && !(v->is_numbers() && codeembeds::all_zero(*v))) ready[hashes[k]] = std::move(v);
      else ready.emplace(hashes[k], nullptr);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log_.error("Batch embedding failed: " + error_text(e));
    // The vectors taken before the failure stay ready, as they were stored
    // when the batch ran under the lock.
    for (const std::string& h : hashes) ready.emplace(h, nullptr);
  }
  return ready;
}

}  // namespace vm::codeingest
