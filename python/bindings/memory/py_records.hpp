// The memory searches over the caller's own list of memory dicts, read in
// place as record.get reads them: nothing of a record is converted but what
// a search reads, and each hit is dict(record) with its score keys set in
// place or appended (a shallow copy, like Python's).
#pragma once
#include <exception>
#include <vector>

#include "code_adapters.hpp"
#include "memory/embedbank/embedbank.hpp"
#include "memory/embedbank/keyword_scorer.hpp"
#include "memory/embedbank/memory_records.hpp"

namespace vmpy {

namespace eb = vm::embedbank;

// keyword_search's reading of the records: each record is read and scored
// before the next is read, by position (a truth test may change the list).
// The GIL is held throughout.
class PyKeywordSearch {
 public:
  PyKeywordSearch();
  PyKeywordSearch(const PyKeywordSearch&) = delete;
  PyKeywordSearch& operator=(const PyKeywordSearch&) = delete;
  ~PyKeywordSearch();

  // The qualifying records' positions and scores, best first, cut to [:limit].
  std::vector<eb::KeywordHit> rank(std::string_view query, const nb::list& memories, std::optional<int64_t> limit);
  // keyword_search: the copies of the ranked records.
  nb::list run(std::string_view query, const nb::list& memories, int64_t top_k);

 private:
  bool read(PyObject* record, eb::KeywordScorer& scorer);

  std::vector<PyObject*> records_;  // every record read, held
  eb::KeywordFields fields_;
  std::vector<nb::object> viewed_;  // the texts fields_ views, held
};

// The caller's list as MemoryRecords. Made with the GIL held: it keeps its
// own copy of the list and reads every record's id at once, holding each id
// text it views, so a search can run without the GIL while the caller's
// threads change their dicts. A record whose id cannot be read keeps its
// error for the moment the search reaches it, and the records after it are
// not read. The other reads (the texts of records without a vector, the
// keyword scorer, ids and copies of hits) take the GIL for themselves.
// Destroyed with the GIL held.
class PyRecords final : public eb::MemoryRecords {
 public:
  explicit PyRecords(const nb::list& memories);
  ~PyRecords() override;
  PyRecords(const PyRecords&) = delete;
  PyRecords& operator=(const PyRecords&) = delete;

  const nb::list& list() const { return items_; }
  size_t size() const override { return static_cast<size_t>(PyList_GET_SIZE(items_.ptr())); }
  eb::RecordId id(size_t i) override;
  std::string id_type(size_t i) override;
  eb::RecordText text(size_t i) override;
  std::vector<eb::KeywordHit> keyword_rank(std::string_view query, std::optional<int64_t> limit) override;
  vm::Json hit_id(size_t i) override;
  vm::Json record(size_t i) override;

  // dict(record i); GIL held.
  nb::object copy(size_t i) const;

 private:
  PyObject* item(size_t i) const { return PyList_GET_ITEM(items_.ptr(), static_cast<Py_ssize_t>(i)); }

  nb::list items_ = new_list();  // never made: the constructor gives it
  std::vector<eb::RecordId> ids_;     // of the records read
  std::vector<PyObject*> held_;       // the id texts viewed
  std::exception_ptr error_;          // of record ids_.size(), when set
};

// The records as the Python list a foreign store is handed; GIL held.
nb::object py_list_of(eb::MemoryRecords& records);

// The searches of LocalEmbedbank over a Python list, answering Python hits.
// GIL held on entry; released for the scoring.
nb::list py_semantic_search(eb::LocalEmbedbank& bank, const std::string& agent, const std::string& query,
                            const nb::list& memories, int64_t top_k, double threshold);
nb::list py_hybrid_search(eb::LocalEmbedbank& bank, const std::string& agent, const std::string& query,
                          const nb::list& memories, int64_t top_k, double semantic_weight, double keyword_weight,
                          double threshold);

}  // namespace vmpy
