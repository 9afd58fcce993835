#include "coding/codefinder/search_index.hpp"
#include "base/json_gates.hpp"

#include <algorithm>

#include "base/files.hpp"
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

// Reads start_line or end_line (default 0); false when it is not a number.
bool read_line(const Json& chunk, const char* key, double& out) {
  auto it = chunk.find(key);
  if (it == chunk.end()) { out = 0; return true; }
  if (it->is_boolean()) { out = it->get<bool>() ? 1 : 0; return true; }
  if (it->is_number()) { out = it->get<double>(); return true; }
  return false;
}

}  // namespace

uint32_t SearchIndex::intern(std::string_view term) {
  auto [it, fresh] = terms_.emplace(std::string(term), static_cast<uint32_t>(postings_.size()));
  if (fresh) postings_.emplace_back();
  return it->second;
}

uint32_t SearchIndex::term_id(std::string_view term) const {
  auto it = terms_.find(std::string(term));
  return it == terms_.end() ? kNoTerm : it->second;
}

uint32_t SearchIndex::chunk_at(const std::vector<uint64_t>& starts, uint64_t pos) const {
  auto it = std::upper_bound(starts.begin(), starts.end(), pos);
  return static_cast<uint32_t>((it - starts.begin()) - 1);
}

std::shared_ptr<const SearchIndex> SearchIndex::build(std::shared_ptr<const Json> contexts) {
  auto idx = std::shared_ptr<SearchIndex>(new SearchIndex());
  idx->contexts_ = std::move(contexts);
  idx->types_.emplace_back();
  const Json& all = *idx->contexts_;
  if (!all.is_array()) {
    // A Python loop over an empty text or map runs zero times; anything else
    // fails as soon as a record is read.
    bool empty = (all.is_string() && all.get_ref<const std::string&>().empty()) ||
                 (all.is_object() && all.empty());
    if (!empty) {
      idx->top_error_ = all.is_string() || all.is_object()
                            ? DeferredError{ErrorKind::Attribute,
                                            "'str' object has no attribute 'get'"}
                            : not_iterable(all);
    }
    return idx;
  }

  std::unordered_map<std::string, uint32_t> type_ids;
  std::vector<std::pair<uint32_t, uint8_t>> terms;  // one chunk's (term, flags)
  for (const Json& ctx : all) {
    ContextEntry ce;
    ce.first_chunk = static_cast<uint32_t>(idx->chunks_.size());
    if (!ctx.is_object()) {
      ce.error_always = DeferredError{ErrorKind::Attribute, no_attribute_text(ctx, "get")};
      idx->ctx_.push_back(std::move(ce));
      continue;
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
    const uint32_t ctx_index = static_cast<uint32_t>(idx->ctx_.size());
    if (chunk_list) {
      for (const Json& chunk : *chunk_list) {
        const uint32_t cid = static_cast<uint32_t>(idx->chunks_.size());
        ChunkEntry c;
        c.context = ctx_index;
        c.record = &chunk;
        std::string name, summary, content;
        terms.clear();
        try {
          require_chunk_map(chunk);
          // The word bag that document frequencies count.
          auto add = [&](std::string_view t, uint8_t f) { terms.emplace_back(idx->intern(t), f); };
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
            auto [it, fresh] = type_ids.emplace(type, static_cast<uint32_t>(idx->types_.size()));
            if (fresh) idx->types_.push_back(type);
            c.type_id = it->second;
          }
          size_t dot = name.find('.');
          if (dot != std::string::npos) {
            c.name_dot = static_cast<uint32_t>(dot);
            c.parent_term = idx->intern(std::string_view(name).substr(0, dot));
          }
          if (!read_line(chunk, "start_line", c.start_line) ||
              !read_line(chunk, "end_line", c.end_line)) {
            c.line_error = DeferredError{ErrorKind::Type,
                                         "start_line and end_line must be numbers"};
          }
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
              throw Error(ErrorKind::Type,
                          std::string("unhashable type: '") + py_type_name(*key) + "'");
            }
          }
        } catch (const Error& e) {
          c.error = DeferredError{e.kind(), e.message()};
          terms.clear();
          name.clear();
          summary.clear();
          content.clear();
        }
        // Merge the flags of repeated terms and post each term once.
        std::sort(terms.begin(), terms.end());
        for (size_t i = 0; i < terms.size();) {
          size_t j = i;
          uint8_t f = 0;
          while (j < terms.size() && terms[j].first == terms[i].first) f |= terms[j++].second;
          idx->postings_[terms[i].first].push_back({cid, f});
          i = j;
        }
        auto put = [](std::string& arena, std::vector<uint64_t>& starts, const std::string& text,
                      uint64_t& off, uint32_t& len) {
          off = arena.size();
          len = static_cast<uint32_t>(text.size());
          starts.push_back(off);
          arena += text;
          arena.push_back('\0');
        };
        put(idx->names_, idx->name_starts_, name, c.name_off, c.name_len);
        put(idx->summaries_, idx->summary_starts_, summary, c.summary_off, c.summary_len);
        put(idx->contents_, idx->content_starts_, content, c.content_off, c.content_len);
        idx->chunks_.push_back(std::move(c));
      }
    }
    ce.chunk_count = static_cast<uint32_t>(idx->chunks_.size()) - ce.first_chunk;
    idx->ctx_.push_back(std::move(ce));
  }
  return idx;
}

}  // namespace vm::codefinder
