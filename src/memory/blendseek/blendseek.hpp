// Blendseek: adaptive retrieval over caller-given memory records. It wraps a
// memory vector store's hybrid search with a query analysis, a search depth
// that grows with the query's complexity, a person boost and time window
// (the symbolic filter) and optional reflection rounds, then cuts the
// outcome to top_k.
//
// Thread safety: a Blendseek keeps no state between calls; any number of
// threads may call it at once. get_retriever / reset_retriever are safe from
// any thread; the retriever's slot mutex is taken before the vector store's
// (and that before the embedding client's), never the other way round.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "memory/embedbank/embedbank.hpp"

namespace vm::blendseek {

// The searches the retriever asks of a memory vector store, over the
// caller's records in whatever form they are held.
class IMemorySearch {
 public:
  virtual ~IMemorySearch() = default;
  virtual Json hybrid_search(const std::string& agent_id, const std::string& query,
                             embedbank::MemoryRecords& memories, int64_t top_k, double semantic_weight,
                             double keyword_weight) = 0;
  virtual Json semantic_search(const std::string& agent_id, const std::string& query,
                               embedbank::MemoryRecords& memories, int64_t top_k) = 0;
  virtual Json keyword_search(const std::string& query, embedbank::MemoryRecords& memories, int64_t top_k) = 0;
};

// Our own store behind that interface.
class EmbedbankSearch final : public IMemorySearch {
 public:
  explicit EmbedbankSearch(embedbank::EmbedbankPtr bank) : bank_(std::move(bank)) {}
  Json hybrid_search(const std::string& agent_id, const std::string& query, embedbank::MemoryRecords& memories,
                     int64_t top_k, double semantic_weight, double keyword_weight) override {
    return embedbank::hybrid_hits(memories,
                                  bank_->hybrid_rank(agent_id, query, memories, top_k, semantic_weight, keyword_weight,
                                                     0.0));
  }
  Json semantic_search(const std::string& agent_id, const std::string& query, embedbank::MemoryRecords& memories,
                       int64_t top_k) override {
    return embedbank::semantic_hits(memories, bank_->semantic_rank(agent_id, query, memories, 0.0, top_k));
  }
  Json keyword_search(const std::string& query, embedbank::MemoryRecords& memories, int64_t top_k) override {
    return embedbank::keyword_hits(memories, memories.keyword_rank(query, top_k));
  }
  const embedbank::EmbedbankPtr& bank() const { return bank_; }

 private:
  embedbank::EmbedbankPtr bank_;
};

// The retrieval configuration. Values are kept as given (unchecked, as the
// host may pass anything); the retriever reads final_top_k, the two weights,
// enable_reflection and max_reflection_rounds when it needs them, and fails
// then on a value of the wrong kind. The other fields have no effect.
struct RetrievalConfig {
  Json semantic_top_k = 10;
  Json keyword_top_k = 10;
  Json final_top_k = 5;
  Json semantic_weight = 0.6;
  Json keyword_weight = 0.4;
  Json enable_query_expansion = false;
  Json enable_reflection = false;
  Json max_reflection_rounds = 2;
  Json min_score_threshold = 0.1;
};

class Blendseek {
 public:
  // Without a store: the process-wide one (get_embedbank()). Without a
  // configuration: every default.
  explicit Blendseek(std::shared_ptr<IMemorySearch> embedbank = nullptr,
                     std::shared_ptr<const RetrievalConfig> config = nullptr);

  const std::shared_ptr<IMemorySearch>& embedbank() const { return embedbank_; }
  const RetrievalConfig& config() const { return *config_; }

  // The hits of the retrieval, best first, at most top_k (null or 0: the
  // configuration's final_top_k). Errors of the store propagate.
  Json retrieve(const std::string& agent_id, const std::string& query, embedbank::MemoryRecords& memories,
                std::optional<int64_t> top_k = std::nullopt, std::optional<bool> enable_reflection = std::nullopt);
  Json retrieve(const std::string& agent_id, const std::string& query, const Json& memories,
                std::optional<int64_t> top_k = std::nullopt, std::optional<bool> enable_reflection = std::nullopt);

  // base_k * (1 + complexity), truncated, kept within [base_k, 3 * base_k].
  static int64_t compute_dynamic_k(const Json& query_analysis, int64_t base_k);
  // Person boost (+0.2 per query person the hit names, on a copy), time
  // window (hits dated outside it dropped), then a stable sort by
  // hybrid_score.
  static Json apply_symbolic_filter(const Json& results, const Json& query_analysis);
  // Up to max_reflection_rounds rounds of extra hybrid searches while fewer
  // than target_k hits are held; new hits join with 0.9 x their score.
  Json retrieve_with_reflection(const std::string& agent_id, const std::string& original_query,
                                embedbank::MemoryRecords& memories, const Json& initial_results,
                                const Json& query_analysis, int64_t target_k);
  // The follow-up queries of a round (at most three).
  static Json generate_additional_queries(const Json& query_analysis);

  Json search_semantic_only(const std::string& agent_id, const std::string& query,
                            embedbank::MemoryRecords& memories, int64_t top_k = 5);
  Json search_keyword_only(const std::string& query, embedbank::MemoryRecords& memories, int64_t top_k = 5);

  // The host's own view of the configuration (the binding keeps its
  // configuration object here); unused by the core.
  std::shared_ptr<void> host_config;

 private:
  Json hybrid(const std::string& agent_id, const std::string& query, embedbank::MemoryRecords& memories,
              int64_t top_k);

  std::shared_ptr<IMemorySearch> embedbank_;
  std::shared_ptr<const RetrievalConfig> config_;
};

using BlendseekPtr = std::shared_ptr<Blendseek>;

// The process-wide retriever, created on first use from these arguments
// (later calls ignore theirs); `host_config` is attached to a new one.
// Errors leave the slot empty.
BlendseekPtr get_retriever(std::shared_ptr<IMemorySearch> embedbank = nullptr,
                           std::shared_ptr<const RetrievalConfig> config = nullptr,
                           std::shared_ptr<void> host_config = nullptr);
void reset_retriever();
BlendseekPtr peek_retriever();

}  // namespace vm::blendseek
