// LocalRecallbase: keyword search, the vector searches with their
// fall-backs to keyword search, and the lazily obtained vector services.
#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "memory/recallbase/keyword_search.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "memory/recallbase/record_queries.hpp"

namespace vm::recallbase {

namespace {

// Only an error of kind Import counts as a missing service. Callers rethrow every other error.
bool is_import_error(const Error& e) { return e.kind() == ErrorKind::Import; }

}  // namespace

// Gets the vector store once and then shares it. A store already held is returned at once under
// the mutex. Otherwise one is built outside the lock, so two threads may both build one; the first
// to store it wins and the other is dropped. An Import failure turns vectors off and returns null.
std::shared_ptr<VectorStorePort> LocalRecallbase::embedbank() {
  {
    std::lock_guard g(services_mutex_);
    if (embedbank_) return embedbank_;
  }
  if (!enable_vectors()) return nullptr;
  try {
    // Having no services object raises the same Import error as a missing module, so both cases
    // take the catch path below.
    if (!services_) throw Error(ErrorKind::Import, "No module named 'velmora_mcp.zonvik.embedbank'");
    auto bank = services_->get_embedbank(root_path());
    {
      std::lock_guard g(services_mutex_);
      if (!embedbank_) embedbank_ = std::move(bank);
    }
    diag_err("[Recallbase] Vector store initialized (singleton)");
  } catch (const Error& e) {
    if (!is_import_error(e)) throw;
    diag_err(std::string("[Recallbase] Vector store not available: ") + e.what());
    // Vectors are turned off for the whole object here, so later calls stop at the
    // enable_vectors() check and never try again.
    set_enable_vectors(false);
    return nullptr;
  }
  // Read again under the lock, because another thread's store may have been kept instead of this
  // one.
  std::lock_guard g(services_mutex_);
  return embedbank_;
}

// Follows the same once-only pattern as embedbank(), but the retriever is built on embedbank().
// That call may itself return null or turn vectors off.
std::shared_ptr<RetrieverPort> LocalRecallbase::blendseek() {
  {
    std::lock_guard g(services_mutex_);
    if (blendseek_) return blendseek_;
  }
  if (!enable_vectors()) return nullptr;
  try {
    if (!services_) throw Error(ErrorKind::Import, "No module named 'velmora_mcp.zonvik.blendseek'");
    services_->load_retriever();
    // embedbank() is called while services_mutex_ is not held, since it takes that mutex itself.
    auto retriever = services_->get_retriever(embedbank());
    {
      std::lock_guard g(services_mutex_);
      if (!blendseek_) blendseek_ = std::move(retriever);
    }
    diag_err("[Recallbase] Hybrid retriever initialized (singleton)");
  } catch (const Error& e) {
    if (!is_import_error(e)) throw;
    // Vectors stay on: the next read tries again.
    diag_err(std::string("[Recallbase] Hybrid retriever not available: ") + e.what());
    return nullptr;
  }
  std::lock_guard g(services_mutex_);
  return blendseek_;
}

// Never builds anything. It stays null until embedbank() has stored a vector store.
std::shared_ptr<VectorStorePort> LocalRecallbase::loaded_embedbank() const {
  std::lock_guard g(services_mutex_);
  return embedbank_;
}

std::shared_ptr<RetrieverPort> LocalRecallbase::loaded_blendseek() const {
  std::lock_guard g(services_mutex_);
  return blendseek_;
}

Json LocalRecallbase::search_memory(const std::string& agent_id, const std::string& query, int64_t top_k,
                                    const std::optional<std::string>& memory_type) {
  check_agent_id(agent_id);
  // The agent lock is held for the whole keyword search, so it reads the file's current memory
  // list.
  RecordFiles::AgentLock lock(files_, agent_id);
  return keyword_search(lock.load("memories"), query, top_k, memory_type);
}

// The source and the snapshot are both taken under one agent lock. The snapshot keeps the records
// alive after the lock is released.
LocalRecallbase::AgentMemories LocalRecallbase::filtered_memories(const std::string& agent_id,
                                                                  const std::optional<std::string>& memory_type) {
  check_agent_id(agent_id);
  RecordFiles::AgentLock lock(files_, agent_id);
  AgentMemories out;
  // The vectors a search computes for these records go into this folder
  // only: a search never makes an agent's folder again, nor stores into
  // one made since, nor stores the vector of a text its memory no longer
  // holds.
  out.source = memory_source(agent_id, lock.hold(), std::nullopt, false);
  out.snapshot = lock.load("memories").snapshot();
  out.refs.reserve(out.snapshot->size());
  // refs point into the snapshot's vector, not into the live list, so later changes to the list
  // leave them valid.
  for (const Json& r : *out.snapshot)
    if (passes_filter(r, "memory_type", memory_type)) out.refs.push_back(&r);
  return out;
}

Json LocalRecallbase::hybrid_search_memory(const std::string& agent_id, const std::string& query, int64_t top_k,
                                           const std::optional<std::string>& memory_type, double semantic_weight,
                                           double keyword_weight) {
  const AgentMemories memories = filtered_memories(agent_id, memory_type);
  // No memory passes the filter, so an empty list is returned without a retriever or a keyword
  // fallback.
  if (memories.refs.empty()) return Json::array();
  if (enable_vectors()) {
    if (auto retriever = blendseek()) {
      std::optional<BlendWeights> weights;
      // Weights are passed only when they differ from 0.6 and 0.4. For example, 0.7 and 0.4 passes
      // {0.7, 0.4}, while 0.6 and 0.4 leaves weights empty.
      if (semantic_weight != 0.6 || keyword_weight != 0.4) weights = BlendWeights{semantic_weight, keyword_weight};
      try {
        // Any exception here is logged and falls through to keyword search. That search takes the
        // agent lock again, so it may see records changed since the snapshot.
        return retriever->retrieve(agent_id, query, memories.refs, top_k, weights, memories.source);
      } catch (const std::exception& e) {
        diag_err("[Recallbase] Hybrid search failed, falling back to keyword: " + error_text(e));
      }
    }
  }
  return search_memory(agent_id, query, top_k, memory_type);
}

Json LocalRecallbase::semantic_search_memory(const std::string& agent_id, const std::string& query, int64_t top_k,
                                             const std::optional<std::string>& memory_type) {
  check_agent_id(agent_id);
  std::shared_ptr<VectorStorePort> bank;
  if (enable_vectors()) bank = embedbank();
  // enable_vectors() is asked again because embedbank() may have just turned it off.
  if (!enable_vectors() || !bank) {
    // A store obtained earlier is not used while vectors are off.
    diag_err("[Recallbase] Vectors not enabled, using keyword search");
    return search_memory(agent_id, query, top_k, memory_type);
  }
  const AgentMemories memories = filtered_memories(agent_id, memory_type);
  if (memories.refs.empty()) return Json::array();
  try {
    return bank->semantic_search(agent_id, query, memories.refs, top_k, memories.source);
  } catch (const std::exception& e) {
    diag_err("[Recallbase] Semantic search failed: " + error_text(e));
  }
  return search_memory(agent_id, query, top_k, memory_type);
}

Json LocalRecallbase::ensure_memory_vectors(const std::string& agent_id,
                                            const BeforeStore<std::vector<Json>>& before_store) {
  check_agent_id(agent_id);
  // Returns the number 0 when vectors are off or no store can be had, without reading the
  // memories.
  if (!enable_vectors()) return 0;
  auto bank = embedbank();
  if (!bank) return 0;
  const AgentMemories memories = filtered_memories(agent_id, std::nullopt);
  Json entries = Json::array();
  // No type filter applies here, so every memory of the snapshot is copied into one batch.
  for (const Json* r : memories.refs) entries.push_back(*r);
  return bank->add_vectors_batch(agent_id, entries, memories.source, before_store);
}

Json LocalRecallbase::get_vector_stats(const std::string& agent_id) {
  check_agent_id(agent_id);
  std::shared_ptr<VectorStorePort> bank;
  if (enable_vectors()) bank = embedbank();
  // The missing store is reported as {"error": "Vectors not enabled"} instead of thrown.
  if (!enable_vectors() || !bank) {
    Json r = Json::object();
    r["error"] = "Vectors not enabled";
    return r;
  }
  return bank->get_stats(agent_id);
}

}  // namespace vm::recallbase
