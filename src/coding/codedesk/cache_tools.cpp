// cache_stats and invalidate_cache (one file, the stale files, or all).
#include <optional>

#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/paths.hpp"
#include "coding/codedesk/records.hpp"
#include "store/durability.hpp"

namespace vm::codedesk {
Json Codedesk::cache_stats(const std::string& agent_id) {
  return gate_map_result(store()->get_detailed_cache_stats(agent_id), "cache_stats");
}

Json Codedesk::invalidate_cache(const std::string& agent_id, const std::optional<std::string>& file_path,
                                const std::string& scope) {
  Json r = Json::object();
  // A vector file that could not be saved (logged) is never answered as
  // cleaned: "partial", with 0 vectors cleaned; the contexts are gone.
  if (scope == "file" && file_path && !file_path->empty()) {
    AgentStep step(s_.data_root, agent_id);
    Json result = store()->invalidate_with_vectors(agent_id, *file_path);
    bool removed = py_truthy(require_key(result, "removed"));
    bool saved = true;
    if (removed) {
      const Json& ids = require_key(result, "hash_ids");
      if (py_truthy(ids)) saved = delete_unreferenced_vectors(agent_id, ids);
    }
    r["status"] = !saved ? "partial" : removed ? "invalidated" : "not_found";
    r["scope"] = "file";
    r["file_path"] = *file_path;
    r["vectors_cleaned"] = saved ? py_len(get_or(result, "hash_ids", Json::array())) : 0;
    return r;
  }
  if (scope == "stale") {
    AgentStep step(s_.data_root, agent_id);
    Json result = store()->invalidate_stale(agent_id);
    const Json& ids = require_key(result, "hash_ids");
    bool saved = !py_truthy(ids) || delete_unreferenced_vectors(agent_id, ids);
    r["status"] = saved ? "invalidated" : "partial";
    r["scope"] = "stale";
    r["invalidated"] = require_key(result, "invalidated");
    r["files"] = require_key(result, "files");
    r["vectors_cleaned"] = saved ? py_len(ids) : 0;
    return r;
  }
  if (scope == "all") {
    AgentStep step(s_.data_root, agent_id);
    auto snapshot = contexts_of(agent_id);
    const Json& contexts = *snapshot;
    Json all_ids = Json::array();
    collect_hash_ids(contexts, all_ids);
    int64_t count = py_len(contexts);
    // The contexts go first, then the vectors no stored context names (as in
    // delta_update): a crash partway through leaves every context still
    // stored with its vectors. A removal that fails partway drops the
    // removed contexts' vectors before its error is passed on; should that
    // fail too, the vectors stay behind, named by no context.
    try {
      store()->save_agent_data(agent_id, "file_contexts", Json::array());
    } catch (...) {
      try {
        if (!all_ids.empty()) delete_unreferenced_vectors(agent_id, all_ids);
      } catch (...) {
      }
      throw;
    }
    bool saved = all_ids.empty() || delete_unreferenced_vectors(agent_id, all_ids);
    // The contexts are gone by now: a global index that cannot be saved
    // (its stat, lock, write or rename failing) is answered, not raised, as
    // a raise would tell the caller that nothing was removed. So is one
    // saved whose folder's flush then failed, saying it was saved.
    std::optional<std::string> index_failure;
    try {
      store()->set_global_index(Json::object());
      store()->save_global_index();
    } catch (const store::UnflushedChange& e) {
      index_failure = "The agent's cached file contexts were removed and the global index was saved, but it could "
                      "not be flushed to the disk and may not survive a power cut: " +
                      error_text(e);
    } catch (const OSErrorEx& e) {
      index_failure =
          "The agent's cached file contexts were removed, but the global index could not be saved: " + error_text(e);
    }
    r["status"] = saved && !index_failure ? "invalidated" : "partial";
    r["scope"] = "all";
    r["invalidated"] = count;
    r["vectors_cleaned"] = saved ? static_cast<int64_t>(all_ids.size()) : 0;
    if (index_failure) r["message"] = *index_failure;
    return r;
  }
  return error_result("Invalid scope '" + scope + "'. Use 'file', 'stale', or 'all'.");
}

}  // namespace vm::codedesk
