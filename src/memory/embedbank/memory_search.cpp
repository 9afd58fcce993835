// Semantic and hybrid search of LocalEmbedbank over caller-given records.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/pynum.hpp"
#include "memory/embedbank/embedbank.hpp"
#include "memory/embedbank/keyword_scorer.hpp"
#include "memory/embedbank/memory_record.hpp"
#include "memory/embedbank/memory_records.hpp"

namespace vm::embedbank {

std::vector<SemanticHit> LocalEmbedbank::semantic_rank(const std::string& agent_id, const std::string& query,
                                                       MemoryRecords& memories, double threshold,
                                                       std::optional<int64_t> limit) {
  auto hits = try_semantic_rank(agent_id, query, memories, threshold, limit);
  return hits ? std::move(*hits) : std::vector<SemanticHit>{};
}

std::optional<std::vector<SemanticHit>> LocalEmbedbank::try_semantic_rank(const std::string& agent_id,
                                                                          const std::string& query,
                                                                          MemoryRecords& memories, double threshold,
                                                                          std::optional<int64_t> limit) {
  if (memories.size() == 0) return std::vector<SemanticHit>{};
  Embedding q;
  try {
    q = embedder_->embed(query);
  } catch (const std::bad_alloc&) {
    throw;  // this process out of memory, not a failed service: never an empty answer
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to embed query: ") + e.what());
    return std::nullopt;
  }
  // The zeros of a query the service failed would score every stored vector
  // 0.0, which a threshold of 0.0 lets through: the search has no query.
  if (embedding_failed(q)) {
    diag_err("[Embedbank] Failed to embed query: the embedding service gave no vector");
    return std::nullopt;
  }
  // A stored vector of another length than the query's (one odd answer of
  // the service, or a change of model) is not comparable: its memory counts
  // as one without a vector, embedded again and replaced, so no such vector
  // turns vector search off.
  const size_t length = q.values.size();
  // One record's vector: a stored row, or the one just embedded for it.
  struct Candidate {
    size_t index;
    const Row* row;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(memories.size());
  std::vector<size_t> missing;  // records to embed, in input order
  Snapshot s = snapshot(agent_id);
  size_t guess = 0;  // records usually come in the order their vectors were stored
  std::string key;   // the id looked up, its buffer reused
  for (size_t i = 0; i < memories.size(); ++i) {
    const RecordId id = memories.id(i);
    if (id.kind == RecordId::Skip) continue;
    if (id.kind == RecordId::Text) {
      size_t pos = s->rows.size();
      if (guess < s->rows.size() && s->entries->nth(guess)->first == id.text) {
        pos = guess;
      } else if (auto it = s->entries->find(key.assign(id.text)); it != s->entries->end()) {
        pos = static_cast<size_t>(it - s->entries->begin());
      }
      if (pos < s->rows.size()) {
        guess = pos + 1;
        if (s->rows[pos].size == length) {
          candidates.push_back({i, &s->rows[pos]});
          continue;
        }
      }
    }
    if (auto_embed_) missing.push_back(i);
  }
  // Records without a vector get one now, each stored at once (into the
  // folder the records came from, when they came from one).
  std::deque<Row> new_rows;
  for (size_t i : missing) {
    const RecordText text = memories.text(i);
    if (!text.truthy) continue;
    const RecordId id = memories.id(i);
    if (id.kind != RecordId::Text) throw_type("entry_id must be str, not " + memories.id_type(i));
    if (!text.text) throw_type("text must be str, not " + text.type);
    auto added = add_vector(agent_id, std::string(id.text), *text.text, memories.source);
    if (!added || added->size() != length) continue;
    NumberList numbers;
    numbers.values = std::move(*added);
    new_rows.push_back(make_row(numbers));
    candidates.push_back({i, &new_rows.back()});
  }
  if (!missing.empty())
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.index < b.index; });

  std::vector<size_t> kept;
  std::vector<double> scores;
  kept.reserve(candidates.size());
  scores.reserve(candidates.size());
  if (embedder_->native_cosine()) {
    // cosine_similarity(query, vector): 0.0 when either norm is 0.
    embedding::VectorPtr qv = embedding::create_vector(q.values);
    double qnorm = embedding::vector_norm(*qv);
    const float* qf = qv->backing() == embedding::Backing::Array32
                          ? static_cast<const embedding::ArrayVector&>(*qv).values().data()
                          : nullptr;
    for (const Candidate& c : candidates) {
      const Row& r = *c.row;
      double sim = 0.0;
      if (qnorm != 0.0 && r.norm != 0.0) {
        // Two float32 arrays of one length: their dot product directly.
        double dot = (qf && r.f32 && r.size == qv->size()) ? embedding::array_dot(qf, r.f32, qv->size())
                                                           : embedding::vector_dot(*qv, *r.vec);
        sim = dot / (qnorm * r.norm);
      }
      if (sim >= threshold) {
        kept.push_back(c.index);
        scores.push_back(sim);
      }
    }
  } else {
    for (const Candidate& c : candidates) {
      double sim = embedder_->cosine(q, c.row->vec);
      if (sim >= threshold) {
        kept.push_back(c.index);
        scores.push_back(sim);
      }
    }
  }
  std::vector<SemanticHit> out;
  out.reserve(kept.size());
  for (size_t r : rank_descending(scores, limit)) out.push_back({kept[r], scores[r]});
  return out;
}

Json LocalEmbedbank::semantic_search(const std::string& agent_id, const std::string& query, const Json& memories,
                                     int64_t top_k, double threshold) {
  JsonRecords records(memories);
  return semantic_hits(records, semantic_rank(agent_id, query, records, threshold, top_k));
}

namespace {

// The largest score, or 1.0 when there is none or it is 0.
template <class Hits>
double scale_of(const Hits& hits) {
  double best = 0.0;
  bool any = false;
  for (const auto& h : hits) {
    if (!any || h.score > best) best = h.score;
    any = true;
  }
  return (!any || best == 0.0) ? 1.0 : best;
}

// One memory id's working record of the blend.
struct Blend {
  size_t index;        // the record in `memories`
  bool semantic_hit;   // its entry came from the semantic results
  double entry_score;  // the score key that entry carries
  double semantic = 0.0, keyword = 0.0;
};

// Records by memory id: text ids hashed, other ids (numbers) by equality.
class BlendTable {
 public:
  Blend* find(const Json& id) {
    if (id.is_string()) {
      auto it = by_text_.find(id.get_ref<const std::string&>());
      return it == by_text_.end() ? nullptr : &rows[it->second];
    }
    for (auto& [key, pos] : by_value_)
      if (py_equal(key, id)) return &rows[pos];
    return nullptr;
  }
  void add(const Json& id, Blend b) {
    if (id.is_string()) by_text_.emplace(id.get<std::string>(), rows.size());
    else by_value_.emplace_back(id, rows.size());
    rows.push_back(b);
  }
  std::vector<Blend> rows;

 private:
  std::unordered_map<std::string, size_t> by_text_;
  std::vector<std::pair<Json, size_t>> by_value_;
};

}  // namespace

std::vector<HybridHit> LocalEmbedbank::hybrid_rank(const std::string& agent_id, const std::string& query,
                                                   MemoryRecords& memories, int64_t top_k, double semantic_weight,
                                                   double keyword_weight, double threshold) {
  if (memories.size() == 0) return {};
  int64_t k_sub = std::min(sat_mul(3, top_k), static_cast<int64_t>(memories.size()));
  std::vector<SemanticHit> semantic = semantic_rank(agent_id, query, memories, 0.0, k_sub);
  std::vector<KeywordHit> keyword = memories.keyword_rank(query, k_sub);

  BlendTable table;
  double max_semantic = scale_of(semantic);
  for (size_t i = 0; i < semantic.size(); ++i) {
    const Json id = memories.hit_id(semantic[i].index);
    double scaled = semantic[i].score / max_semantic;
    if (Blend* b = table.find(id)) {
      *b = Blend{semantic[i].index, true, semantic[i].score, scaled, 0.0};
    } else {
      table.add(id, Blend{semantic[i].index, true, semantic[i].score, scaled, 0.0});
    }
  }
  double max_keyword = scale_of(keyword);
  for (size_t i = 0; i < keyword.size(); ++i) {
    const Json id = memories.hit_id(keyword[i].index);
    if (!py_truthy(id)) continue;
    double normalized = keyword[i].score / max_keyword;
    if (Blend* b = table.find(id)) b->keyword = normalized;
    else table.add(id, Blend{keyword[i].index, false, keyword[i].score, 0.0, normalized});
  }

  std::vector<size_t> kept;
  std::vector<double> scores;
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const Blend& b = table.rows[r];
    double blend = semantic_weight * b.semantic + keyword_weight * b.keyword;
    if (blend >= threshold) {
      kept.push_back(r);
      scores.push_back(py_round(blend, 3));
    }
  }
  std::vector<HybridHit> out;
  for (size_t i : rank_descending(scores, top_k)) {
    const Blend& b = table.rows[kept[i]];
    out.push_back({b.index, b.semantic_hit, b.entry_score, scores[i], py_round(b.semantic, 3), py_round(b.keyword, 3)});
  }
  return out;
}

Json LocalEmbedbank::hybrid_search(const std::string& agent_id, const std::string& query, const Json& memories,
                                   int64_t top_k, double semantic_weight, double keyword_weight, double threshold) {
  JsonRecords records(memories);
  return hybrid_hits(records, hybrid_rank(agent_id, query, records, top_k, semantic_weight, keyword_weight, threshold));
}

}  // namespace vm::embedbank
