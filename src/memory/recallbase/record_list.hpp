// One record file held in memory: the records and the exact bytes Python's
// json.dump(records, f, indent=2, default=str) writes for them. Each
// record's formatted text is kept as a span of those bytes, so appending a
// record formats only the new one and any other change is mostly a copy.
//
// Not thread-safe: the agent folder lock guards every RecordList. A
// snapshot() of the records may outlive the lock: the list copies its
// records before changing them while a snapshot still shares them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::recallbase {

class RecordList {
 public:
  RecordList() = default;
  explicit RecordList(std::vector<Json> records) { assign(std::move(records)); }

  const std::vector<Json>& records() const { return *records_; }
  size_t size() const { return records_->size(); }
  bool empty() const { return records_->empty(); }
  // The records as they are now, unchanged by later changes to the list.
  std::shared_ptr<const std::vector<Json>> snapshot() const { return records_; }
  // The file's bytes: "[]" when empty, no newline after the closing bracket.
  const std::string& bytes() const { return bytes_; }

  void assign(std::vector<Json> records);
  void append(Json record);
  void append_all(std::vector<Json> records);
  void replace(size_t i, Json record);
  void erase(size_t i);
  // Keeps only the last `keep` records.
  void keep_last(size_t keep);

  // Since the last mark_synced(): whether every change was an append, and
  // the record count and byte length the list had then. A file that held
  // those bytes takes the change as an append of bytes()[synced_length-2:].
  void mark_synced();
  bool only_appended() const { return only_appended_; }
  size_t synced_count() const { return synced_count_; }
  size_t synced_length() const { return synced_length_; }

  // A number that changes whenever the set of the records' "id" values may
  // have changed: with every change but a replacement that keeps its
  // record's "id". Numbers are unique in the process, so a list read anew
  // never has the number of the one it replaces.
  uint64_t ids_version() const { return ids_version_; }

  // Data derived record by record from the front of the list (search rows).
  // Appends keep it; any other change drops it.
  std::shared_ptr<void> derived;

 private:
  struct Span {
    size_t begin, size;
  };
  std::string_view text_of(size_t i) const { return std::string_view(bytes_).substr(spans_[i].begin, spans_[i].size); }
  // Rebuilds the bytes from one text per record.
  void rebuild(const std::vector<std::string_view>& texts);

  static uint64_t next_ids_version();

  // Whether no snapshot shares the records any more, so they may change in place.
  bool sole_holder() const;
  // The records, to change: copied first while a snapshot shares them.
  std::vector<Json>& own();

  std::shared_ptr<std::vector<Json>> records_ = std::make_shared<std::vector<Json>>();
  std::string bytes_ = "[]";
  std::vector<Span> spans_;
  bool only_appended_ = false;
  uint64_t ids_version_ = next_ids_version();
  size_t synced_count_ = 0, synced_length_ = 0;
};

// The text of one record as an element of an indented top-level list: the
// record at indent=2 shifted one level right ("  {\n    \"id\": ...\n  }").
std::string format_element(const Json& record);

}  // namespace vm::recallbase
