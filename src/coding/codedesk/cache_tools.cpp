// cache_stats and invalidate_cache (one file, the stale files, or all).
#include <new>
#include <optional>
#include <vector>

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
                                const std::string& scope, const Answers& before_store) {
  // A vector file that could not be saved (logged) is never answered as
  // cleaned: "partial", with 0 vectors cleaned; the contexts are gone.
  // `answer(result, saved)` is the answer to the store's removal `result`,
  // `ids_of(result)` the hash ids of the contexts it removed. Both answers
  // and the ids are made before anything is removed: once it is, nothing
  // raises for lack of memory.
  auto removal = [&](auto&& remove, auto&& answer, auto&& ids_of) {
    AgentStep step(s_.data_root, agent_id);
    std::vector<Json> answers;
    Json ids;
    auto hand_over = [&](const Json& result) {
      answers = {answer(result, true), answer(result, false)};
      ids = ids_of(result);
      if (before_store) before_store(answers);
    };
    bool handed = false;
    Json result = remove([&](const Json& r) {
      hand_over(r);
      handed = true;
    });
    if (!handed) {
      // Our store hands its answer over before it removes anything, and
      // removes nothing without doing so. A foreign store object tells what
      // it removed only by removing it: the answer is made now, and should
      // that fail, the vectors of what it removed are dropped before the
      // error is passed on.
      try {
        hand_over(result);
      } catch (...) {
        try {
          const Json removed = ids_of(result);
          if (py_truthy(removed)) delete_unreferenced_vectors(agent_id, removed);
        } catch (...) {
        }
        throw;
      }
    }
    return std::move(answers[!py_truthy(ids) || drop_unused_vectors(agent_id, ids) ? 0 : 1]);
  };
  if (scope == "file" && file_path && !file_path->empty()) {
    return removal(
        [&](const BeforeStore<Json>& hook) { return store()->invalidate_with_vectors(agent_id, *file_path, hook); },
        [&](const Json& result, bool saved) {
          bool removed = py_truthy(require_key(result, "removed"));
          Json r = Json::object();
          r["status"] = !saved ? "partial" : removed ? "invalidated" : "not_found";
          r["scope"] = "file";
          r["file_path"] = *file_path;
          r["vectors_cleaned"] = saved ? py_len(get_or(result, "hash_ids", Json::array())) : 0;
          return r;
        },
        // Nothing removed leaves no vector to drop.
        [](const Json& result) {
          return py_truthy(require_key(result, "removed")) ? require_key(result, "hash_ids") : Json::array();
        });
  }
  if (scope == "stale") {
    return removal([&](const BeforeStore<Json>& hook) { return store()->invalidate_stale(agent_id, hook); },
                   [&](const Json& result, bool saved) {
                     Json r = Json::object();
                     r["status"] = saved ? "invalidated" : "partial";
                     r["scope"] = "stale";
                     r["invalidated"] = require_key(result, "invalidated");
                     r["files"] = require_key(result, "files");
                     r["vectors_cleaned"] = saved ? py_len(require_key(result, "hash_ids")) : 0;
                     return r;
                   },
                   [](const Json& result) { return require_key(result, "hash_ids"); });
  }
  if (scope == "all") {
    AgentStep step(s_.data_root, agent_id);
    auto snapshot = contexts_of(agent_id);
    const Json& contexts = *snapshot;
    Json all_ids = Json::array();
    collect_hash_ids(contexts, all_ids);
    int64_t count = py_len(contexts);
    // The answers: the contexts are gone by then; "partial" when their
    // vectors could not be dropped, or the global index not be saved (its
    // message names the error, which a failed hand-over of that answer
    // leaves out).
    auto answer = [&](bool saved, const std::optional<std::string>& index_failure) {
      Json r = Json::object();
      r["status"] = saved && !index_failure ? "invalidated" : "partial";
      r["scope"] = "all";
      r["invalidated"] = count;
      r["vectors_cleaned"] = saved ? static_cast<int64_t>(all_ids.size()) : 0;
      if (index_failure) r["message"] = *index_failure;
      return r;
    };
    // Every answer that needs no error's text is made before anything is
    // removed, those for a global index not saved for lack of memory too:
    // once the contexts are gone, nothing raises for it.
    const std::string no_memory =
        "The agent's cached file contexts were removed, but the global index could not be saved: out of memory";
    std::vector<Json> answers{answer(true, std::nullopt), answer(false, std::nullopt), answer(true, no_memory),
                              answer(false, no_memory)};
    if (before_store) before_store(answers);
    // The contexts go first, then the vectors no stored context names (as in
    // delta_update): a crash partway through leaves every context still
    // stored with its vectors. A removal that fails partway (an I/O error:
    // it names every file before it removes the first, so memory running
    // out stops it before) drops the removed contexts' vectors before its
    // error is passed on; should that fail too, the vectors stay behind,
    // named by no context.
    try {
      store()->save_agent_data(agent_id, "file_contexts", Json::array());
    } catch (...) {
      try {
        if (!all_ids.empty()) delete_unreferenced_vectors(agent_id, all_ids);
      } catch (...) {
      }
      throw;
    }
    const bool saved = all_ids.empty() || drop_unused_vectors(agent_id, all_ids);
    // The contexts are gone by now: a global index that cannot be saved
    // (its stat, lock, write or rename failing, or memory running out) is
    // answered, not raised, as a raise would tell the caller that nothing
    // was removed. So is one saved whose folder's flush then failed, saying
    // it was saved.
    try {
      try {
        store()->set_global_index(Json::object());
        store()->save_global_index();
        return std::move(answers[saved ? 0 : 1]);
      } catch (const store::UnflushedChange& e) {
        return answer(saved, "The agent's cached file contexts were removed and the global index was saved, but it "
                             "could not be flushed to the disk and may not survive a power cut: " +
                                 error_text(e));
      } catch (const OSErrorEx& e) {
        return answer(saved, "The agent's cached file contexts were removed, but the global index could not be "
                             "saved: " +
                                 error_text(e));
      }
    } catch (const std::bad_alloc&) {
      return std::move(answers[saved ? 2 : 3]);
    }
  }
  return error_result("Invalid scope '" + scope + "'. Use 'file', 'stale', or 'all'.");
}

}  // namespace vm::codedesk
