// search_codebase: one timed code search call, then on request the call chain
// of the hits and the hits grouped by purpose.
#include <array>
#include <string_view>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/records.hpp"

namespace vm::codedesk {
namespace {

// One purpose bucket: its answer key, up to nine keywords, and count, the number of leading
// keyword slots in use; purpose_of reads only the first count.
struct PurposeGroup {
  std::string_view list;
  std::array<std::string_view, 9> keywords;  // unused slots are empty
  size_t count;
};

// Tested in this order; the first group with a keyword in the text wins.
constexpr std::array<PurposeGroup, 4> kPurposes{{
    {"storage_operations",
     {"storage", "store", "save", "db", "database", "insert", "update", "delete", "folderview"},
     9},
    {"search_operations", {"search", "find", "query", "lookup", "retrieval", "retriever"}, 6},
    {"encoding_operations", {"encoding", "encode", "embed", "vector", "token", "hash"}, 6},
    {"llm_interactions", {"llm", "chat", "model", "prompt", "completion", "generate"}, 6},
}};

// A substring test on text the caller already lowercased, so "stored" matches "store" and "db"
// matches inside longer words; groups are tried in kPurposes order, e.g. text with both "save" and
// "search" goes to storage_operations.
std::string_view purpose_of(const std::string& text) {
  for (const PurposeGroup& g : kPurposes)
    for (size_t i = 0; i < g.count; ++i)
      if (text.find(g.keywords[i]) != std::string::npos) return g.list;
  return "other";
}

}  // namespace

void add_call_chain(Json& answer) {
  Json lines = Json::array();
  const Json& results = get_ref(answer, "results", kEmptyList);
  for (const Json& hit : as_list(results)) {
    const Json& chunk = get_ref(hit, "chunk", kEmptyMap);
    const Json& path = get_ref(chunk, "file_path", kEmptyText);
    std::string header = py_basename(as_text(path, "file_path")) + ":" +
                         py_str(get_or(chunk, "name", Json("unknown"))) + " [line " +
                         py_str(get_or(chunk, "start_line", Json(0))) + "]";
    lines.push_back(std::move(header));
    const Json& calls = get_ref(chunk, "calls", kEmptyList);
    for (const Json& call : as_list(calls)) {
      lines.push_back("  \u2192 " + py_str(get_or(call, "target", Json())) + " [line " +
                      py_str(get_or(call, "line", Json())) + "]");
    }
  }
  // Checks that the answer is a map before assigning, so a non-map answer fails here instead of
  // being changed.
  as_map(answer);
  answer["call_chain"] = std::move(lines);
}

void add_purpose_groups(Json& answer) {
  Json groups = Json::object();
  // Every group key exists up front, so groups with no hits still appear in the answer as empty
  // lists.
  for (const PurposeGroup& g : kPurposes) groups[std::string(g.list)] = Json::array();
  groups["other"] = Json::array();
  const Json& results = get_ref(answer, "results", kEmptyList);
  for (const Json& hit : as_list(results)) {
    const Json& chunk = get_ref(hit, "chunk", kEmptyMap);
    const Json& content = get_ref(chunk, "content", kEmptyText);
    const Json& summary = get_ref(chunk, "summary", kEmptyText);
    // Content and summary are joined and lowercased so the keywords match whatever the case of the
    // chunk text.
    std::string text = py_lower(as_text(content, "content") + " " + as_text(summary, "summary"));
    groups[std::string(purpose_of(text))].push_back(hit);
  }
  answer["grouped_results"] = std::move(groups);
}

Json Codedesk::search_codebase(const std::string& agent_id, const std::string& query, int64_t top_k,
                               const std::optional<Json>& file_paths, bool trace_calls,
                               const std::optional<std::string>& group_by) {
  double start = perf_ms();
  Json answer = s_.finder->search(agent_id, query, top_k, file_paths);
  // Only the search call is timed; call tracing and grouping fall outside the recorded time.
  record_perf("search", perf_ms() - start);
  if (trace_calls) add_call_chain(answer);
  if (group_by && *group_by == "semantic_purpose") add_purpose_groups(answer);
  return gate_map_result(std::move(answer), "search_codebase");
}

}  // namespace vm::codedesk
