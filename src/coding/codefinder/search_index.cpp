#include "coding/codefinder/search_index.hpp"
#include "base/json_gates.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/json_numbers.hpp"
#include "base/text.hpp"
#include "coding/codefinder/chunk_fields.hpp"
#include "coding/codefinder/query_analysis.hpp"
#include "coding/codefinder/query_text.hpp"

namespace vm::codefinder {
namespace {

DeferredError not_iterable(const Json& v) {
  return {ErrorKind::Type, std::string("'") + py_type_name(v) + "' object is not iterable"};
}

DeferredError not_a_chunk(const char* type_name) {
  return {ErrorKind::Type, std::string("chunk must be dict, not ") + type_name};
}

// Reads start_line or end_line (default 0); otherwise the error the line
// boost raises for it: not a number, or an int beyond the double range.
std::optional<DeferredError> read_line(const Json& chunk, const char* key, double& out) {
  auto it = chunk.find(key);
  out = 0;
  if (it == chunk.end()) return std::nullopt;
  if (!is_py_number(*it)) return DeferredError{ErrorKind::Type, "start_line and end_line must be numbers"};
  try {
    out = py_float_of(*it);
  } catch (const Error& e) {
    return DeferredError{e.kind(), e.message()};
  }
  return std::nullopt;
}

}  // namespace

std::span<const Posting> SearchIndex::postings(uint32_t term) const {
  if (static_cast<size_t>(term) + 1 >= posting_start_.size()) return {};
  return {postings_.data() + posting_start_[term], postings_.data() + posting_start_[term + 1]};
}

uint32_t SearchIndex::term_id(std::string_view term) const { return dict_ ? dict_->find(term) : kNoTerm; }

uint32_t SearchIndex::chunk_at(const std::vector<uint64_t>& starts, uint64_t pos) const {
  auto it = std::upper_bound(starts.begin(), starts.end(), pos);
  return static_cast<uint32_t>((it - starts.begin()) - 1);
}

// Adds contexts one by one (read afresh, or taken over from the previous
// index), then lays out the postings.
class SearchIndex::Builder {
 public:
  Builder(SearchIndex& idx, const SearchIndex* prev) : idx_(idx), prev_(prev) {
    if (prev_) {
      idx_.dict_ = prev_->dict_;
      idx_.types_ = prev_->types_;
      idx_.type_ids_ = prev_->type_ids_;
      for (uint32_t i = 0; i < prev_->ctx_.size(); ++i) {
        const ContextEntry& ce = prev_->ctx_[i];
        if (ce.record && ce.path_is_text) prev_by_path_.emplace(ce.file_path.get_ref<const std::string&>(), i);
      }
    } else {
      idx_.dict_ = std::make_shared<TermDictionary>();
      idx_.types_.emplace_back();
    }
  }

  void add(const Json& ctx) {
    if (!reuse(ctx)) read(ctx);
  }

  void finish() {
    idx_.term_start_.push_back(idx_.chunk_terms_.size());
    // Counting sort of the chunks' terms by term id: each term's postings come
    // out in chunk order.
    const size_t terms = idx_.dict_->size();
    std::vector<uint64_t>& start = idx_.posting_start_;
    start.assign(terms + 1, 0);
    for (const ChunkTerm& t : idx_.chunk_terms_) ++start[t.term + 1];
    for (size_t t = 0; t < terms; ++t) {
      idx_.live_terms_ += start[t + 1] != 0;
      start[t + 1] += start[t];
    }
    idx_.postings_.resize(idx_.chunk_terms_.size());
    std::vector<uint64_t> next(start.begin(), start.end() - 1);
    for (uint32_t c = 0; c < idx_.chunks_.size(); ++c) {
      for (uint64_t k = idx_.term_start_[c]; k < idx_.term_start_[c + 1]; ++k) {
        const ChunkTerm& t = idx_.chunk_terms_[k];
        idx_.postings_[next[t.term]++] = {c, t.flags};
      }
    }
  }

 private:
  // Takes over the previous index's entries for a record equal to the one it
  // read at the same path; false when there is none.
  bool reuse(const Json& ctx) {
    if (!prev_ || !ctx.is_object()) return false;
    auto fp = ctx.find("file_path");
    if (fp == ctx.end() || !fp->is_string()) return false;
    auto found = prev_by_path_.find(fp->get_ref<const std::string&>());
    if (found == prev_by_path_.end()) return false;
    const ContextEntry& old = prev_->ctx_[found->second];
    // The same shared record (the previous index keeps it alive, so no other
    // record has its address) is equal without a look at its contents.
    if (old.record != &ctx && !(*old.record == ctx)) return false;

    ContextEntry ce = old;
    ce.record = &ctx;
    ce.first_chunk = static_cast<uint32_t>(idx_.chunks_.size());
    const uint32_t ctx_index = static_cast<uint32_t>(idx_.ctx_.size());
    const Json* chunk_list = nullptr;
    if (ce.chunk_count) chunk_list = &*ctx.find("chunks");  // equal records: a list here too
    for (uint32_t k = 0; k < ce.chunk_count; ++k) {
      const uint32_t from = old.first_chunk + k;
      ChunkEntry c = prev_->chunks_[from];
      c.context = ctx_index;
      c.record = &(*chunk_list)[k];
      idx_.term_start_.push_back(idx_.chunk_terms_.size());
      idx_.chunk_terms_.insert(idx_.chunk_terms_.end(),
                               prev_->chunk_terms_.begin() + static_cast<ptrdiff_t>(prev_->term_start_[from]),
                               prev_->chunk_terms_.begin() + static_cast<ptrdiff_t>(prev_->term_start_[from + 1]));
      put_texts(c, prev_->name(c), prev_->summary(c), prev_->content(c));
      idx_.chunks_.push_back(std::move(c));
    }
    idx_.ctx_.push_back(std::move(ce));
    return true;
  }

  // Reads a record afresh.
  void read(const Json& ctx) {
    ++idx_.contexts_read_;
    ContextEntry ce;
    ce.record = &ctx;
    ce.first_chunk = static_cast<uint32_t>(idx_.chunks_.size());
    if (!ctx.is_object()) {
      ce.error_always = DeferredError{ErrorKind::Attribute, no_attribute_text(ctx, "get")};
      idx_.ctx_.push_back(std::move(ce));
      return;
    }
    auto fp = ctx.find("file_path");
    ce.file_path = fp == ctx.end() ? Json("") : *fp;
    ce.path_is_text = ce.file_path.is_string();
    if (ce.path_is_text) {
      const std::string& p = ce.file_path.get_ref<const std::string&>();
      ce.path_lower = py_lower(p);
      ce.path_base_lower = py_basename(ce.path_lower);
      ce.path_normalised = py_normpath(p);
    }
    const Json* chunk_list = nullptr;
    auto ch = ctx.find("chunks");
    if (ch != ctx.end()) {
      // Walked as Python walks it: a text or map yields texts, which are not
      // chunks; an empty one yields nothing.
      if (ch->is_array()) {
        chunk_list = &*ch;
      } else if (ch->is_string()) {
        if (!ch->get_ref<const std::string&>().empty()) ce.error_if_kept = not_a_chunk("str");
      } else if (ch->is_object()) {
        if (!ch->empty()) ce.error_if_kept = not_a_chunk("str");
      } else {
        ce.error_if_kept = not_iterable(*ch);
      }
    }
    const uint32_t ctx_index = static_cast<uint32_t>(idx_.ctx_.size());
    if (chunk_list) {
      TermDictionary::Writer dict(*idx_.dict_);
      for (const Json& chunk : *chunk_list) read_chunk(chunk, ctx_index, dict);
    }
    ce.chunk_count = static_cast<uint32_t>(idx_.chunks_.size()) - ce.first_chunk;
    idx_.ctx_.push_back(std::move(ce));
  }

  void read_chunk(const Json& chunk, uint32_t ctx_index, TermDictionary::Writer& dict) {
    ChunkEntry c;
    c.context = ctx_index;
    c.record = &chunk;
    std::string name, summary, content;
    terms_.clear();
    try {
      require_chunk_map(chunk);
      // The word bag that document frequencies count.
      auto add = [&](std::string_view t, uint8_t f) { terms_.push_back({dict.intern(t), f}); };
      for_each_chunk_keyword(chunk, [&](std::string_view k) {
        add(py_lower(k), kInTextBag);
        OrderedWords parts;  // parts of the keyword as stored, camel case intact
        add_compound_parts(k, parts);
        for (const std::string& p : parts) add(p, 0);
      });
      summary = py_lower(chunk_text(chunk, "summary"));
      content = py_lower(chunk_text(chunk, "content"));
      name = py_lower(chunk_text(chunk, "name"));
      for_each_word_run(summary, [&](std::string_view w) { add(w, kInTextBag | kInSummary); });
      for_each_word_run(content, [&](std::string_view w) { add(w, kInTextBag | kInContent); });
      OrderedWords name_parts;
      add_compound_parts(name, name_parts);
      for (const std::string& p : name_parts) add(p, kInNameParts | kInTextBag);
      if (!name.empty()) add(name, kIsName | kInTextBag);
      std::string type = py_lower(chunk_text(chunk, "type"));
      if (!type.empty()) {
        auto [it, fresh] = idx_.type_ids_.emplace(type, static_cast<uint32_t>(idx_.types_.size()));
        if (fresh) idx_.types_.push_back(type);
        c.type_id = it->second;
      }
      size_t dot = name.find('.');
      if (dot != std::string::npos) {
        c.name_dot = static_cast<uint32_t>(dot);
        c.parent_term = dict.intern(std::string_view(name).substr(0, dot));
      }
      c.line_error = read_line(chunk, "start_line", c.start_line);
      if (!c.line_error) c.line_error = read_line(chunk, "end_line", c.end_line);
      // The vector key: hash_id when it is true, else embedding_id.
      const Json* key = nullptr;
      auto h = chunk.find("hash_id");
      if (h != chunk.end() && py_truthy(*h)) key = &*h;
      if (!key) {
        auto e = chunk.find("embedding_id");
        if (e != chunk.end()) key = &*e;
      }
      if (key && py_truthy(*key)) {
        if (key->is_string()) {
          c.has_vector_key = true;
          c.vector_key = key->get<std::string>();
        } else if (key->is_array() || key->is_object()) {
          throw Error(ErrorKind::Type, std::string("unhashable type: '") + py_type_name(*key) + "'");
        }
      }
    } catch (const Error& e) {
      c.error = DeferredError{e.kind(), e.message()};
      terms_.clear();
      name.clear();
      summary.clear();
      content.clear();
    }
    // Merge the flags of repeated terms and keep each term once.
    std::sort(terms_.begin(), terms_.end(), [](const ChunkTerm& a, const ChunkTerm& b) { return a.term < b.term; });
    idx_.term_start_.push_back(idx_.chunk_terms_.size());
    for (size_t i = 0; i < terms_.size();) {
      size_t j = i;
      uint8_t f = 0;
      while (j < terms_.size() && terms_[j].term == terms_[i].term) f |= terms_[j++].flags;
      idx_.chunk_terms_.push_back({terms_[i].term, f});
      i = j;
    }
    put_texts(c, name, summary, content);
    idx_.chunks_.push_back(std::move(c));
  }

  void put_texts(ChunkEntry& c, std::string_view name, std::string_view summary, std::string_view content) {
    auto put = [](std::string& arena, std::vector<uint64_t>& starts, std::string_view text, uint64_t& off,
                  uint32_t& len) {
      off = arena.size();
      len = static_cast<uint32_t>(text.size());
      starts.push_back(off);
      arena += text;
      arena.push_back('\0');
    };
    put(idx_.names_, idx_.name_starts_, name, c.name_off, c.name_len);
    put(idx_.summaries_, idx_.summary_starts_, summary, c.summary_off, c.summary_len);
    put(idx_.contents_, idx_.content_starts_, content, c.content_off, c.content_len);
  }

  SearchIndex& idx_;
  const SearchIndex* prev_;
  std::unordered_map<std::string_view, uint32_t> prev_by_path_;  // text path -> previous context
  std::vector<ChunkTerm> terms_;                                 // one chunk's, while it is read
};

const SearchIndex* SearchIndex::reusable(const SearchIndex* previous) {
  // A dictionary that gathered many more words than the previous index uses
  // (words of files since changed or removed) starts afresh.
  if (previous && previous->dict_ && previous->dict_->size() > 2 * previous->live_terms_ + 65536) return nullptr;
  return previous;
}

std::shared_ptr<const SearchIndex> SearchIndex::build(std::shared_ptr<const ContextRecords> records,
                                                      const SearchIndex* previous) {
  auto idx = std::shared_ptr<SearchIndex>(new SearchIndex());
  idx->records_ = std::move(records);
  Builder b(*idx, reusable(previous));
  for (const auto& ctx : *idx->records_) b.add(*ctx);
  b.finish();
  return idx;
}

std::shared_ptr<const SearchIndex> SearchIndex::build(std::shared_ptr<const Json> contexts,
                                                      const SearchIndex* previous) {
  auto idx = std::shared_ptr<SearchIndex>(new SearchIndex());
  idx->contexts_ = std::move(contexts);
  const Json& all = *idx->contexts_;
  Builder b(*idx, reusable(previous));
  if (!all.is_array()) {
    // A Python loop over an empty text or map runs zero times; anything else
    // fails as soon as a record is read.
    bool empty = (all.is_string() && all.get_ref<const std::string&>().empty()) || (all.is_object() && all.empty());
    if (!empty) {
      idx->top_error_ = all.is_string() || all.is_object()
                            ? DeferredError{ErrorKind::Attribute, "'str' object has no attribute 'get'"}
                            : not_iterable(all);
    }
    b.finish();
    return idx;
  }
  for (const Json& ctx : all) b.add(ctx);
  b.finish();
  return idx;
}

}  // namespace vm::codefinder
