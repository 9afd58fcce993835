// The compact form of one agent's stored file contexts that the code search
// scores over. Everything here is a pure function of the stored records: the
// lower-cased name, summary, content and type of each chunk, its word sets as
// interned term ids, its line span, the key of its vector. It is built once per
// version of the records and shared by every search over that version.
//
// A new version is built from the one before: a file context whose record is
// equal to the one the previous index read at the same path keeps what was
// derived from it (texts, word lists, types, errors) and only its chunks'
// places are renumbered; only changed or new records are read afresh. Over
// shared records, one the previous index read is known equal by identity. The word
// lists are kept per chunk, and the term -> chunks lists the search walks are
// laid out again from them in one counting pass.
//
// Records of the wrong shape are kept with the error reading them raised; a
// search raises that error when the record is one of its candidates, which is
// exactly when reading the record directly would have failed.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "coding/codefinder/term_dictionary.hpp"

namespace vm::codefinder {

// An error kept for later: raised when the record it belongs to is read.
struct DeferredError {
  ErrorKind kind = ErrorKind::Type;
  std::string message;
  [[noreturn]] void raise() const { throw Error(kind, message); }
};

// Flags of one posting: in which of the chunk's word sets the term stands.
enum PostingFlag : uint8_t {
  kInTextBag = 1,    // the bag that document frequencies count
  kInSummary = 2,    // the summary words
  kInContent = 4,    // the content words
  kInNameParts = 8,  // the parts of the lower-cased name
  kIsName = 16,      // the whole lower-cased name
};

struct Posting {
  uint32_t chunk;
  uint8_t flags;
};

// One term of one chunk's word sets, with the sets it stands in.
struct ChunkTerm {
  uint32_t term;
  uint8_t flags;
};

// An agent's file context records, each shared and never changed once
// handed out (the context store's record list).
using ContextRecords = std::vector<std::shared_ptr<const Json>>;

struct ContextEntry {
  const Json* record = nullptr;                // inside the held records
  std::optional<DeferredError> error_always;   // the record is not a map
  std::optional<DeferredError> error_if_kept;  // its "chunks" cannot be walked
  Json file_path;                              // as stored ("" when absent)
  bool path_is_text = true;
  std::string path_lower;  // file_path lower-cased
  std::string path_base_lower;
  std::string path_normalised;
  uint32_t first_chunk = 0, chunk_count = 0;
};

struct ChunkEntry {
  uint32_t context = 0;
  const Json* record = nullptr;                             // the stored chunk, inside the held records
  std::optional<DeferredError> error;                       // the chunk cannot be read
  std::optional<DeferredError> line_error;                  // its line span is not numeric
  uint64_t name_off = 0, summary_off = 0, content_off = 0;  // into the arenas
  uint32_t name_len = 0, summary_len = 0, content_len = 0;
  uint32_t name_dot = 0xFFFFFFFFu;  // first "." of the name, if any
  uint32_t parent_term = kNoTerm;   // term id of the text before that dot
  uint32_t type_id = 0;             // 0: empty type
  double start_line = 0, end_line = 0;
  bool has_vector_key = false;
  std::string vector_key;  // hash_id, else embedding_id
};

class SearchIndex {
 public:
  // Builds the index over `contexts`, the agent's list of file context
  // records; the index keeps the records alive. With `previous` (an index over
  // an earlier version of the same agent's records), unchanged records reuse
  // what it derived from them.
  static std::shared_ptr<const SearchIndex> build(std::shared_ptr<const Json> contexts,
                                                  const SearchIndex* previous = nullptr);
  // The same over shared records: one that is the very record the previous
  // index read is taken over without comparing its contents.
  static std::shared_ptr<const SearchIndex> build(std::shared_ptr<const ContextRecords> records,
                                                  const SearchIndex* previous = nullptr);

  const std::vector<ContextEntry>& contexts() const { return ctx_; }
  const std::vector<ChunkEntry>& chunks() const { return chunks_; }
  std::optional<DeferredError> top_error() const { return top_error_; }

  uint32_t term_id(std::string_view term) const;  // kNoTerm when unknown
  // The chunks whose word sets hold `term`, in chunk order.
  std::span<const Posting> postings(uint32_t term) const;
  // How many of the fresh and reused contexts the build read afresh.
  size_t contexts_read() const { return contexts_read_; }

  // Lower-cased texts; each chunk's text is followed by one "\0".
  const std::string& names() const { return names_; }
  const std::string& summaries() const { return summaries_; }
  const std::string& contents() const { return contents_; }
  std::string_view name(const ChunkEntry& c) const { return {names_.data() + c.name_off, c.name_len}; }
  std::string_view summary(const ChunkEntry& c) const { return {summaries_.data() + c.summary_off, c.summary_len}; }
  std::string_view content(const ChunkEntry& c) const { return {contents_.data() + c.content_off, c.content_len}; }
  // Chunk whose text in `arena` covers byte offset `pos` (offsets: name_off, ...).
  uint32_t chunk_at(const std::vector<uint64_t>& starts, uint64_t pos) const;
  const std::vector<uint64_t>& name_starts() const { return name_starts_; }
  const std::vector<uint64_t>& summary_starts() const { return summary_starts_; }
  const std::vector<uint64_t>& content_starts() const { return content_starts_; }

  const std::vector<std::string>& types() const { return types_; }  // [0] is ""

 private:
  class Builder;
  // `previous`, or null when building afresh is due.
  static const SearchIndex* reusable(const SearchIndex* previous);

  std::shared_ptr<const Json> contexts_;          // the records, as one list
  std::shared_ptr<const ContextRecords> records_;  // or as shared records
  std::optional<DeferredError> top_error_;  // the records are not a list
  std::vector<ContextEntry> ctx_;
  std::vector<ChunkEntry> chunks_;
  std::shared_ptr<TermDictionary> dict_;
  // Per chunk, its terms in id order: chunk i's at [term_start_[i], term_start_[i+1]).
  std::vector<ChunkTerm> chunk_terms_;
  std::vector<uint64_t> term_start_;
  // Per term, its postings: term t's at [posting_start_[t], posting_start_[t+1]).
  std::vector<Posting> postings_;
  std::vector<uint64_t> posting_start_;
  std::string names_, summaries_, contents_;
  std::vector<uint64_t> name_starts_, summary_starts_, content_starts_;
  std::vector<std::string> types_;
  std::unordered_map<std::string, uint32_t> type_ids_;
  size_t live_terms_ = 0;  // terms with postings here
  size_t contexts_read_ = 0;
};

}  // namespace vm::codefinder
