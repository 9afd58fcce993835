/*
 * JsonRecords implements MemoryRecords over pointers into caller-held Json records. Each accessor
 * reads through record_get, so a record that is not a map raises its AttributeError at the first
 * read of that record. The hit builders copy records through record() and then set score keys on
 * the copies.
 */
#include "memory/embedbank/memory_records.hpp"

#include "memory/embedbank/memory_record.hpp"

namespace vm::embedbank {

// Only pointers to the elements are stored, so `memories` must outlive this object.
JsonRecords::JsonRecords(const Json& memories) {
  memories_.reserve(memories.size());
  for (const Json& m : memories) memories_.push_back(&m);
}

RecordId JsonRecords::id(size_t i) {
  const Json* id = record_get(at(i), "id");
  // An absent or falsy id gives the default RecordId, whose kind is Skip.
  if (!id || !py_truthy(*id)) return {};
  if (!id->is_string()) return {RecordId::Other, {}};
  // The view points into the record's own string and stays valid as long as the record does.
  return {RecordId::Text, id->get_ref<const std::string&>()};
}

// The pointer is dereferenced unchecked, so this must only be called for an id of kind Other,
// which is present.
std::string JsonRecords::id_type(size_t i) { return py_type_name(*record_get(at(i), "id")); }

RecordText JsonRecords::text(size_t i) {
  const Json& text = record_text_value(at(i));
  RecordText out;
  out.truthy = py_truthy(text);
  if (text.is_string()) out.text = text.get<std::string>();
  else out.type = py_type_name(text);
  return out;
}

std::vector<KeywordHit> JsonRecords::keyword_rank(std::string_view query, std::optional<int64_t> limit) {
  KeywordScorer scorer(query);
  if (scorer.empty()) return {};
  KeywordFields fields;
  for (size_t i = 0; i < size(); ++i) {
    read_keyword_fields(at(i), fields);
    // Only records whose text matches the query are scored.
    if (scorer.matches(fields.text)) scorer.add(i, fields);
  }
  return scorer.ranked(limit);
}

Json JsonRecords::hit_id(size_t i) {
  const Json* id = record_get(at(i), "id");
  return id ? *id : Json();
}

namespace {

// Copies of the hit records, each with its score under `key`.
template <class Hit>
Json scored_hits(MemoryRecords& memories, const std::vector<Hit>& hits, const char* key) {
  Json out = Json::array();
  for (const Hit& h : hits) {
    Json hit = memories.record(h.index);
    // Replaces an existing key of the same name in place, or appends it.
    hit[key] = h.score;
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

Json semantic_hits(MemoryRecords& memories, const std::vector<SemanticHit>& hits) {
  return scored_hits(memories, hits, "semantic_score");
}

Json keyword_hits(MemoryRecords& memories, const std::vector<KeywordHit>& hits) {
  return scored_hits(memories, hits, "keyword_score");
}

Json hybrid_hits(MemoryRecords& memories, const std::vector<HybridHit>& hits) {
  Json out = Json::array();
  for (const HybridHit& h : hits) {
    Json hit = memories.record(h.index);
    // semantic_score or keyword_score can be set twice, and the later value from the blend is the
    // one kept.
    for (const auto& [key, value] : h.keys()) hit[key] = value;
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace vm::embedbank
