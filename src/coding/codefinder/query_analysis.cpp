/*
 * Pure text helpers for query analysis. They classify a query's intent by regex and word count,
 * split compound identifiers into underscore and camel-case parts, and pull line numbers out of a
 * query. They also expand keywords one level through the concept and synonym maps and collect a
 * stored chunk's word bag. Every set keeps first-insertion order, so score sums built over these
 * sets repeat exactly from run to run.
 */
#include "coding/codefinder/query_analysis.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "coding/codefinder/chunk_fields.hpp"
#include "coding/codefinder/query_text.hpp"

namespace vm::codefinder {

std::string detect_query_intent(std::string_view query) {
  // These regexes are allocated once and never freed, so they stay usable throughout the process.
  static const Regex& kLine = *new Regex(R"(\bline\s*\d+)");
  static const Regex& kBroad = *new Regex(R"(\b(all|every|list|show me|overview)\b)");
  static const Regex& kUsage = *new Regex(R"(\b(how is|where is|which.*use|interact|call)\b)");
  const std::string q = py_lower(query);
  if (kLine.contains(q)) return "line";
  if (kBroad.contains(q)) return "broad";
  if (kUsage.contains(q)) return "usage";
  size_t content_words = 0;
  for (const std::string& w : py_split(q)) {
    if (!stop_words().contains(w)) ++content_words;
  }
  return content_words > 2 ? "concept" : "symbol";
}

// For example, "@getHTTP_url" strips to "getHTTP_url". The underscore pieces give "gethttp" and
// "url". Of the camel parts get, H, T, T, P, url, only "get" is new and at least 2 long. The whole
// token adds "gethttp_url".
void add_compound_parts(std::string_view token, OrderedWords& out) {
  // Leading "@" is ASCII punctuation too, so one strip covers both steps.
  std::string_view clean = strip_ascii_punct(token);
  if (clean.empty()) return;
  if (clean.find('_') != std::string_view::npos) {
    for (const std::string& seg : py_split_sep(clean, "_")) {
      std::string piece = py_strip(py_lower(seg));
      if (cp_len(piece) >= 2) out.add(piece);
    }
  }
  for (std::string_view part : camel_parts(clean)) {
    // ASCII letters only: lower-casing and trimming are byte operations here.
    if (part.size() < 2) continue;
    std::string lowered(part);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.add(lowered);
  }
  out.add(py_lower(clean));
}

OrderedWords decompose_compound(std::string_view token) {
  OrderedWords parts;
  add_compound_parts(token, parts);
  return parts;
}

std::vector<int64_t> extract_line_numbers(std::string_view query) {
  static const Regex& kNamed = *new Regex(R"(\blines?\s*:?\s*(\d+))", Regex::IgnoreCase);
  static const Regex& kFree = *new Regex(R"(\b(\d{3,})\b)");
  std::vector<int64_t> out;
  for (const RegexMatch& m : kNamed.finditer(query)) out.push_back(digits_value(*m.groups[0]));
  for (const RegexMatch& m : kFree.finditer(query)) {
    int64_t v = digits_value(*m.groups[0]);
    // Free numbers of 50000 or more are dropped. Named numbers are kept at any size.
    if (v < 50000) out.push_back(v);
  }
  return out;
}

// Only the input keywords are looked up, so words brought in by expansion are never expanded in
// turn.
OrderedWords expand_concepts(const OrderedWords& keywords, const WordMap& concepts, const WordMap& synonyms) {
  OrderedWords expanded = keywords;
  for (const std::string& kw : keywords) {
    if (const auto* words = concepts.find(kw)) {
      for (const std::string& w : *words) expanded.add(w);
    }
    if (const auto* words = synonyms.find(kw)) {
      for (const std::string& w : *words) expanded.add(w);
    }
  }
  return expanded;
}

OrderedWords chunk_text_bag(const Json& chunk) {
  // Chunks of the wrong shape are rejected here, before any field is read.
  require_chunk_map(chunk);
  OrderedWords bag;
  for_each_chunk_keyword(chunk, [&](std::string_view k) { bag.add(py_lower(k)); });
  for_each_word_run(py_lower(chunk_text(chunk, "summary")), [&](std::string_view w) { bag.add(w); });
  for_each_word_run(py_lower(chunk_text(chunk, "content")), [&](std::string_view w) { bag.add(w); });
  std::string name = py_lower(chunk_text(chunk, "name"));
  if (!name.empty()) {
    bag.add(name);
    // The name is added whole first, then its underscore and camel-case parts.
    add_compound_parts(name, bag);
  }
  return bag;
}

}  // namespace vm::codefinder
