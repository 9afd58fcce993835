/*
 * Builds, for one chunk map, the text sent to the embedding service and the question hints placed
 * inside it. prepare_embedding_text reads the name, type, summary and content through text_of,
 * adds lines for facts the Patterns regexes find in the source, and calls generate_qa_hints for a
 * questions line. It then appends keywords and the line span and joins everything with newlines.
 * Both public functions share the one Patterns object, built on first use, and TextSet keeps found
 * names in first-seen order, so the same chunk always gives the same text.
 */
#include "coding/codeingest/embedding_text.hpp"

#include "base/errors.hpp"
#include "base/json_gates.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "coding/codeingest/text_set.hpp"

namespace vm::codeingest {
namespace {

struct Patterns {
  Regex decorators{R"(@\w+[\.\w]*(?:\([^)]*\))?)"};
  Regex methods{R"(methods\s*=\s*\[([^\]]+)\])"};
  Regex tables{R"(\.(?:query|insert|update|delete|select|from)\s*\(\s*['\"](\w+)['\"])"};
  Regex exceptions{R"((?:raise|except)\s+(\w+))"};
  Regex writes{R"(\.(?:query|insert|update|delete)\s*\()"};
  Regex written_tables{R"(\.(?:query|insert|update|delete)\s*\(\s*['\"](\w+)['\"])"};
  Regex security{R"(\b(bcrypt|jwt|token|hash|encrypt|password)\b)", Regex::IgnoreCase};
  Regex caching{R"(\b(cache|ttl|memoize|lru)\b)", Regex::IgnoreCase};
  Regex limits{R"(\b(rate|throttle|limit)\b)", Regex::IgnoreCase};
  Regex email{R"(\b(email|send_email|smtp)\b)", Regex::IgnoreCase};
};

const Patterns& patterns() {
  // Built once on first call and never destroyed, so the compiled patterns stay valid for calls
  // made while the program exits.
  static const Patterns& p = *new Patterns();
  return p;
}

// chunk.get(key, default) for a field the operations use as text. A null
// field (a chunker that found no name) reads as its text form "None", the
// same text the summary default "Code unit: None" shows.
std::string text_of(const Json& chunk, const char* key) {
  auto it = chunk.find(key);
  // An absent field reads as empty, which every caller treats as nothing to add.
  if (it == chunk.end()) return "";
  if (it->is_null()) return "None";
  return gate_text(*it, key);
}

Json value_of(const Json& chunk, const char* key, Json dflt) {
  auto it = chunk.find(key);
  return it == chunk.end() ? dflt : *it;
}

std::vector<std::string> groups(const Regex& re, std::string_view text) {
  std::vector<std::string> out;
  // Keeps the first entry of each match's list, or an empty text when a match carries none.
  for (auto& m : re.findall(text)) out.push_back(m.empty() ? std::string() : std::move(m[0]));
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> distinct(std::vector<std::string> items) {
  TextSet set;
  for (auto& s : items) set.add(std::move(s));
  return set.items();
}

}  // namespace

std::vector<std::string> generate_qa_hints(const Json& chunk) {
  gate_map(chunk, "chunk");
  const Patterns& p = patterns();
  std::string name = text_of(chunk, "name");
  std::string type = text_of(chunk, "type");
  std::string content = text_of(chunk, "content");
  std::string summary = text_of(chunk, "summary");
  std::vector<std::string> q;

  if (type == "class") {
    q.push_back("What does the " + name + " class do?");
    q.push_back("How does " + name + " work?");
  } else if (type == "function" || type == "method") {
    size_t last = name.rfind('.');
    std::string base = last == std::string::npos ? name : name.substr(last + 1);
    q.push_back("What does " + base + " do?");
    q.push_back("How does " + base + " work?");
    // A dotted name adds a third question naming its first segment: "Auth.Session.login" gives
    // base "login" and "How does Auth handle login?".
    if (last != std::string::npos) q.push_back("How does " + name.substr(0, name.find('.')) + " handle " + base + "?");
  }
  if (!content.empty()) {
    // Table questions need a write-style call (query, insert, update, delete). A chunk that only
    // selects gets none, and each distinct table name yields its two questions once.
    if (p.writes.contains(content)) {
      for (const auto& t : distinct(groups(p.written_tables, content))) {
        q.push_back("Which functions interact with the " + t + " table?");
        q.push_back("How is the " + t + " table used?");
      }
    }
    if (p.security.contains(content)) {
      q.push_back("How is security implemented?");
      q.push_back("What security measures are in place?");
    }
    if (p.caching.contains(content)) {
      q.push_back("How is caching used?");
      q.push_back("How to improve performance?");
    }
    if (p.limits.contains(content)) {
      q.push_back("How are API endpoints protected?");
      q.push_back("What prevents too many requests?");
    }
    if (p.email.contains(content)) q.push_back("How are emails sent?");
  }
  if (!summary.empty()) {
    std::string s = py_lower(summary);
    auto has = [&](const char* w) { return s.find(w) != std::string::npos; };
    if (has("reset") && has("password")) q.push_back("What happens when a user forgets their password?");
    if (has("migration")) q.push_back("How are database schema changes managed?");
    if (has("refresh") && has("token")) q.push_back("What happens when a token expires?");
  }
  // The order above decides what survives the cut: a dotted method already takes three slots, so
  // only the first table's two questions remain.
  if (q.size() > 5) q.resize(5);
  return q;
}

std::string prepare_embedding_text(const Json& chunk) {
  gate_map(chunk, "chunk");
  const Patterns& p = patterns();
  std::string name = text_of(chunk, "name");
  std::string type = text_of(chunk, "type");
  std::string summary = text_of(chunk, "summary");
  std::string content = text_of(chunk, "content");
  std::vector<std::string> lines;

  // Stripped so a missing type or name leaves no stray blank: type "function" with no name gives
  // "function".
  if (!name.empty() || !type.empty()) lines.push_back(py_strip(type + " " + name));
  // Splits at the last dot, unlike the question hints: "a.b.c" gives "Method c of class a.b".
  if (size_t dot = name.rfind('.'); dot != std::string::npos)
    lines.push_back("Method " + name.substr(dot + 1) + " of class " + name.substr(0, dot));
  if (!summary.empty()) lines.push_back(summary);
  if (!content.empty()) {
    // Only the head of the source, up to position 600 as cp_slice counts it; the fact lines below
    // still scan the whole content.
    lines.push_back(cp_slice(content, std::nullopt, 600));
    if (auto d = groups(p.decorators, content); !d.empty()) lines.push_back("Decorators: " + join(d, ", "));
    if (auto m = groups(p.methods, content); !m.empty()) lines.push_back("HTTP methods: " + join(m, ", "));
    // Table and exception names are made distinct in first-seen order, while decorators and HTTP
    // method lists keep their repeats.
    if (auto t = distinct(groups(p.tables, content)); !t.empty()) lines.push_back("Database tables: " + join(t, ", "));
    if (auto e = distinct(groups(p.exceptions, content)); !e.empty()) lines.push_back("Exceptions: " + join(e, ", "));
  }
  if (auto hints = generate_qa_hints(chunk); !hints.empty())
    lines.push_back("Related questions: " + join(hints, " | "));

  Json keywords = value_of(chunk, "keywords", Json::array());
  // An absent, empty or otherwise falsy keywords value adds no line. A truthy one must be a list
  // of texts, and any other member raises a TypeError naming its index.
  if (py_truthy(keywords)) {
    gate_list(keywords, "keywords");
    std::vector<std::string> kws;
    for (size_t i = 0; i < keywords.size(); ++i) {
      if (!keywords[i].is_string())
        throw_type("sequence item " + std::to_string(i) + ": expected str instance, " + py_type_name(keywords[i]) +
                   " found");
      kws.push_back(keywords[i].get<std::string>());
    }
    lines.push_back("Keywords: " + join(kws, ", "));
  }
  Json start = value_of(chunk, "start_line", 0);
  Json end = value_of(chunk, "end_line", 0);
  // Either bound alone is enough: start 12 with no end gives "Lines: 12-0".
  if (py_truthy(start) || py_truthy(end)) lines.push_back("Lines: " + py_str(start) + "-" + py_str(end));
  return join(lines, "\n");
}

}  // namespace vm::codeingest
