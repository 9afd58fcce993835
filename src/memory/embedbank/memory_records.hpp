// The caller's memory records as the vector searches read them. The records
// are either Json values (the C++ API, the memory database's own records) or
// the host's own objects, read in place by the binding: the searches go
// through this interface and never convert a record they do not return.
//
// A search calls these from the thread that runs it, with none of the
// store's locks held, in the order the reads of the Json form would happen,
// so each record's error surfaces where it would there.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "memory/embedbank/keyword_scorer.hpp"
#include "memory/memory_source.hpp"

namespace vm::embedbank {

// record.get("id") as a semantic search sees it.
struct RecordId {
  enum Kind : uint8_t {
    Skip,   // absent or false: the record is never a semantic hit
    Text,   // a non-empty text, in `text`
    Other,  // true but not text: it has no stored vector
  };
  Kind kind = Skip;
  std::string_view text;
};

// record.get("lossless_restatement") or record.get("content", ""), the text
// a record without a vector is embedded by.
struct RecordText {
  bool truthy = false;
  std::optional<std::string> text;  // when it is text
  std::string type;                 // the Python type name otherwise
};

class MemoryRecords {
 public:
  virtual ~MemoryRecords() = default;
  virtual size_t size() const = 0;
  // The id of record `i`; throws that record's error (not a map, ...). The
  // view stays valid for the whole search.
  virtual RecordId id(size_t i) = 0;
  // The Python type name of an id of kind Other.
  virtual std::string id_type(size_t i) = 0;
  virtual RecordText text(size_t i) = 0;
  // The keyword scorer's ranking of the records, cut to [:limit].
  virtual std::vector<KeywordHit> keyword_rank(std::string_view query, std::optional<int64_t> limit) = 0;
  // record.get("id") of a hit, null when absent.
  virtual Json hit_id(size_t i) = 0;
  // A copy of record `i` as Json, for a hit handed on as Json.
  virtual Json record(size_t i) = 0;

  // Where the records came from, when a store read them from its files: the
  // vectors a search computes for them are stored into that very folder
  // only, never into one made since, and only while their memories still
  // hold the texts embedded (add_vector's `from`). Holds nothing for records
  // a caller hands in.
  memory::MemorySource source;
};

// Records held as Json values: a Json list, or records borrowed one by one
// (which must outlive this).
class JsonRecords final : public MemoryRecords {
 public:
  explicit JsonRecords(const Json& memories);
  explicit JsonRecords(std::vector<const Json*> memories) : memories_(std::move(memories)) {}
  const Json& at(size_t i) const { return *memories_[i]; }
  size_t size() const override { return memories_.size(); }
  RecordId id(size_t i) override;
  std::string id_type(size_t i) override;
  RecordText text(size_t i) override;
  std::vector<KeywordHit> keyword_rank(std::string_view query, std::optional<int64_t> limit) override;
  Json hit_id(size_t i) override;
  Json record(size_t i) override { return at(i); }

 private:
  std::vector<const Json*> memories_;
};

// One semantic hit: the record's position and its cosine similarity.
struct SemanticHit {
  size_t index;
  double score;
};

// One hybrid hit: a copy of the record with `keys()` set in that order (each
// replacing the record's own key in place, or appended): first the score
// key its entry came with from its sub-search, then the blend's three.
struct HybridHit {
  size_t index;
  bool semantic_entry;  // the entry came from the semantic results
  double entry_score;   // the raw score of that sub-search
  double hybrid, semantic, keyword;  // rounded to 3 places
  std::array<std::pair<const char*, double>, 4> keys() const {
    return {{{semantic_entry ? "semantic_score" : "keyword_score", entry_score},
             {"hybrid_score", hybrid},
             {"semantic_score", semantic},
             {"keyword_score", keyword}}};
  }
};

// The hits as Json: copies of the records with their score keys set.
Json semantic_hits(MemoryRecords& memories, const std::vector<SemanticHit>& hits);
Json keyword_hits(MemoryRecords& memories, const std::vector<KeywordHit>& hits);
Json hybrid_hits(MemoryRecords& memories, const std::vector<HybridHit>& hits);

}  // namespace vm::embedbank
