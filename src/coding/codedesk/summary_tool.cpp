// summarize_context: makes sure the store's context of a file is present and
// fresh (re-indexing from disk when it is not), then describes the file's
// chunks at one of three verbosities.
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/paths.hpp"
#include "coding/codedesk/records.hpp"

namespace vm::codedesk {

// Builds one line of text. For example, chunks typed function f, function g and one with no type
// give "2 functions, 1 blocks. Key: f, g". Counts are kept in first-seen order, and up to eight
// class or function names are listed.
std::string brief_summary(const std::string& file, const Json& language, const Json& chunks) {
  std::vector<std::pair<Json, int64_t>> types;  // in order of first occurrence
  std::vector<std::string> key_names;
  for (const Json& chunk : as_list(chunks)) {
    // A chunk with no type counts as "block". Types compare with py_equal, so a linear scan of the
    // short list keeps first-seen order.
    Json type = get_or(chunk, "type", Json("block"));
    bool seen = false;
    for (auto& [t, n] : types)
      if (py_equal(t, type)) {
        ++n;
        seen = true;
        break;
      }
    if (!seen) types.emplace_back(type, 1);
    if (type == "class" || type == "function") {
      const Json& name = get_ref(chunk, "name", kNull);
      // Null or empty names are skipped. After eight names, later ones are dropped, but the type
      // counts still go on.
      if (py_truthy(name) && key_names.size() < 8) key_names.push_back(as_text(name, "name"));
    }
  }
  std::string type_summary;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) type_summary += ", ";
    type_summary += std::to_string(types[i].second) + " " + py_str(types[i].first) + "s";
  }
  std::string keys;
  for (size_t i = 0; i < key_names.size(); ++i) {
    if (i) keys += ", ";
    keys += key_names[i];
  }
  return file + " (" + py_str(language) + "): " + std::to_string(as_list(chunks).size()) + " chunks \u2014 " +
         type_summary + ". Key: " + keys;
}

// The file is re-indexed from disk at most once, on a cache miss or stale freshness, and then
// looked up again. If the file is no longer on disk, the first lookup stands, so a stale hit still
// answers.
Json Codedesk::summarize_context(const std::string& agent_id, const std::string& file_path,
                                 const std::string& verbosity) {
  const std::string p = py_normpath(file_path);
  Json lookup = store()->retrieve_file_context(agent_id, p);
  Json status = get_or(lookup, "status", Json());
  if (status == "cache_miss" || get_or(lookup, "freshness", Json()) == "stale") {
    if (user_path_exists(p)) {
      index_file(agent_id, p, std::nullopt);  // its answer is not looked at
      lookup = store()->retrieve_file_context(agent_id, p);
    }
  }
  // Only a cache_hit goes on, including one that re-indexing did not turn into a hit.
  if (get_or(lookup, "status", Json()) != "cache_hit") return error_result("Could not retrieve context: " + p);

  // Chunks and language come from the agent's context list, not the lookup. An empty record there
  // counts as absent even after a hit.
  auto snapshot = contexts_of(agent_id);
  const Json& contexts = *snapshot;
  long idx = find_context(contexts, p);
  if (idx < 0 || contexts[static_cast<size_t>(idx)].empty()) return error_result("Context not found in store: " + p);
  const Json& record = contexts[static_cast<size_t>(idx)];
  const Json& chunks = get_ref(record, "chunks", kEmptyList);
  std::string file = py_basename(p);
  Json language = get_or(record, "language", Json("unknown"));

  Json r = Json::object();
  r["status"] = "ok";
  // Any verbosity other than "brief" or "detailed" gives the normal form. It carries the lookup's
  // code_flow and freshness instead of chunk data.
  if (verbosity == "brief") {
    r["verbosity"] = "brief";
    r["file"] = file;
    r["language"] = language;
    r["summary"] = brief_summary(file, language, chunks);
  } else if (verbosity == "detailed") {
    Json entries = Json::array();
    for (const Json& chunk : as_list(chunks)) {
      Json e = Json::object();
      e["name"] = get_or(chunk, "name", Json(""));
      e["type"] = get_or(chunk, "type", Json(""));
      e["content"] = get_or(chunk, "content", Json(""));
      e["summary"] = get_or(chunk, "summary", Json(""));
      e["keywords"] = get_or(chunk, "keywords", Json::array());
      entries.push_back(std::move(e));
    }
    r["verbosity"] = "detailed";
    r["file"] = file;
    r["language"] = language;
    // The count is read before entries is moved into the result.
    int64_t total = static_cast<int64_t>(entries.size());
    r["chunks"] = std::move(entries);
    r["total_chunks"] = total;
  } else {
    r["verbosity"] = "normal";
    r["file"] = file;
    r["language"] = language;
    r["code_flow"] = get_or(lookup, "code_flow", Json::object());
    r["freshness"] = get_or(lookup, "freshness", Json("unknown"));
  }
  return r;
}

}  // namespace vm::codedesk
