/*
 * Rebuilds a chunk's keyword list. enrich_keywords pours the existing keywords, then terms from
 * the name, content, summary and type, into one TextSet. It drops short and filler words and
 * writes the list back into the chunk. Each source has its own helper, and all of them read the
 * one Patterns table built on first use. Most extracted terms are lowercased, while the full name
 * and the existing keywords keep their case.
 */
#include "coding/codeingest/keyword_enrichment.hpp"

#include "base/errors.hpp"
#include "base/json_gates.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "coding/codeingest/call_scanner.hpp"
#include "coding/codeingest/chunk_fields.hpp"
#include "coding/codeingest/text_set.hpp"

namespace vm::codeingest {
namespace {

struct Patterns {
  // Splits camel case into words: "getUserName" gives get, User and Name, each lowercased and kept
  // when at least two long by cp_len.
  Regex name_parts{R"([a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$))"};
  Regex piece_parts{R"([a-z]+|[A-Z][a-z]*)"};
  Regex decorators{R"(@(\w+[\.\w]*))"};
  Regex tables{R"(\.(?:query|insert|update|delete|select|from)\s*\(\s*['\"](\w+)['\"])"};
  Regex routes{R"(@\w+\.route\s*\(\s*['\"]([^'\"]+)['\"])"};
  Regex methods{R"(methods\s*=\s*\[([^\]]+)\])"};
  Regex quoted_word{R"('(\w+)')"};
  Regex imports{R"((?:from|import)\s+([\w.]+))"};
  Regex exceptions{R"((?:raise|except)\s+(\w+))"};
  Regex capitalised{R"(\b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\b)"};
  Regex terms{R"(\b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\b)", Regex::IgnoreCase};
};

const Patterns& patterns() {
  static const Patterns& p = *new Patterns();
  return p;
}

// findall's result for a pattern with one group, or with none.
std::vector<std::string> findall1(const Regex& re, std::string_view text) {
  std::vector<std::string> out;
  for (auto& m : re.findall(text)) out.push_back(m.empty() ? std::string() : std::move(m[0]));
  return out;
}

// Existing keywords: the members a Python loop over the value yields. Each
// must be text, since every member is hashed and measured.
void add_existing(TextSet& set, const Json& chunk) {
  // Without a keywords field, only inferred terms are kept.
  auto it = chunk.find("keywords");
  if (it == chunk.end()) return;
  const Json& kws = *it;
  auto add_member = [&](const Json& m) {
    if (m.is_array() || m.is_object()) throw_type(std::string("unhashable type: '") + py_type_name(m) + "'");
    if (!m.is_string()) throw_type(std::string("object of type '") + py_type_name(m) + "' has no len()");
    set.add(m.get<std::string>());
  };
  // Members are taken the way a Python loop yields them: a list's elements, a map's keys, or a
  // text's single characters, which the final length filter then drops.
  if (kws.is_array()) {
    for (const Json& m : kws) add_member(m);
  } else if (kws.is_object()) {
    for (auto k = kws.begin(); k != kws.end(); ++k) set.add(k.key());
  } else if (kws.is_string()) {
    const std::string& s = kws.get_ref<const std::string&>();
    for (size_t i = 0; i < s.size();) {
      size_t b = i;
      utf8_decode_next(s, i);
      set.add(s.substr(b, i - b));
    }
  } else {
    throw_type(std::string("'") + py_type_name(kws) + "' object is not iterable");
  }
}

void add_if_long(TextSet& set, const std::string& s) {
  if (cp_len(s) >= 2) set.add(py_lower(s));
}

void from_name(TextSet& set, const std::string& name) {
  const Patterns& p = patterns();
  set.add(name);
  for (auto& part : findall1(p.name_parts, name)) add_if_long(set, part);
  if (name.find('_') != std::string::npos)
    for (auto& piece : py_split_sep(name, "_")) add_if_long(set, piece);
  if (name.find('.') != std::string::npos) {
    for (auto& piece : py_split_sep(name, ".")) {
      set.add(py_lower(piece));  // short pieces fall to the final filter
      for (auto& part : findall1(p.piece_parts, piece)) add_if_long(set, part);
    }
  }
}

void from_content(TextSet& set, const std::string& content) {
  const Patterns& p = patterns();
  for (auto& d : findall1(p.decorators, content)) set.add(py_lower(d));
  std::vector<std::string> tables = findall1(p.tables, content);
  for (auto& t : tables) set.add(py_lower(t));
  // Every table name appears twice, plain and with "_table". All the plain forms are added first,
  // so they lead in the order.
  for (auto& t : tables) set.add(py_lower(t) + "_table");
  for (auto& route : findall1(p.routes, content)) {
    set.add(py_lower(route));
    // Leading or doubled slashes give empty pieces, which are skipped: "/api/users" adds the route
    // itself, "api" and "users".
    for (auto& piece : py_split_sep(route, "/"))
      if (!piece.empty()) set.add(py_lower(piece));
  }
  for (auto& inner : findall1(p.methods, content))
    for (auto& m : findall1(p.quoted_word, inner)) set.add(py_lower(m));
  for (auto& mod : findall1(p.imports, content)) {
    size_t dot = mod.rfind('.');
    // Only the last dotted segment of an import is kept: "os.path" gives "path".
    set.add(py_lower(dot == std::string::npos ? mod : mod.substr(dot + 1)));
  }
  for (auto& e : findall1(p.exceptions, content)) set.add(py_lower(e));
  for (auto& [receiver, member] : find_call_pairs(content)) {
    std::string r = py_lower(receiver);
    // The receiver is compared in lowercase, so self and cls receivers in any case never add a
    // keyword, while their members still can.
    if (cp_len(receiver) >= 2 && r != "self" && r != "cls") set.add(r);
    if (cp_len(member) >= 2) set.add(py_lower(member));
  }
}

void from_summary(TextSet& set, const std::string& summary) {
  const Patterns& p = patterns();
  for (auto& w : findall1(p.capitalised, summary)) set.add(py_lower(w));
  for (auto& t : findall1(p.terms, summary)) set.add(py_lower(t));
}

}  // namespace

Json& enrich_keywords(Json& chunk) {
  gate_map(chunk, "chunk");
  TextSet set;
  add_existing(set, chunk);
  if (std::string name = text_field(chunk, "name"); !name.empty()) from_name(set, name);
  if (std::string content = text_field(chunk, "content"); !content.empty()) from_content(set, content);
  if (std::string summary = text_field(chunk, "summary"); !summary.empty()) from_summary(set, summary);
  if (std::string type = text_field(chunk, "type"); !type.empty()) set.add(py_lower(type));

  Json keywords = Json::array();
  for (const auto& kw : set.items()) {
    // The filter covers every member, existing keywords included. The stop-word check is exact, so
    // only the lowercase forms are dropped.
    if (cp_len(kw) < 2) continue;
    if (kw == "self" || kw == "cls" || kw == "none" || kw == "true" || kw == "false") continue;
    keywords.push_back(kw);
  }
  chunk["keywords"] = std::move(keywords);
  return chunk;
}

}  // namespace vm::codeingest
