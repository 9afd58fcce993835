// Construction, the performance profile, the store pass-through reports, the
// folder and snapshot tools, and the vector clean-up shared by the tools that
// remove stored contexts.
#include "coding/codedesk/codedesk.hpp"

#include <new>
#include <string_view>
#include <unordered_set>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "coding/codedesk/paths.hpp"
#include "coding/codedesk/records.hpp"
#include "coding/codeembeds/codeembeds.hpp"

namespace vm::codedesk {
Codedesk::Codedesk(DeskServices services) : s_(std::move(services)), store_(s_.store) {}

Json Codedesk::performance_profile(const std::string&) {
  Json r = Json::object();
  r["status"] = "ok";
  r["profile"] = perf_.profile();
  return r;
}

int64_t Codedesk::estimate_file_tokens(const std::string& file_path) {
  // An estimate, never a failure: a path that cannot be looked at counts 0.
  const std::optional<struct stat> st = user_path_stat(file_path);
  if (!st) return 0;
  return static_cast<int64_t>(static_cast<double>(st->st_size) * 0.25);
}

Json Codedesk::get_token_savings(const std::string& agent_id) {
  return gate_map_result(store()->get_token_savings_report(agent_id), "get_token_savings");
}

Json Codedesk::usage_report(const std::string& agent_id) {
  return gate_map_result(store()->get_usage_report(agent_id), "usage_report");
}

Json Codedesk::list_indexed_files(const std::string& agent_id, int64_t limit, int64_t offset) {
  return gate_map_result(store()->list_code_mems(agent_id, limit, offset), "list_indexed_files");
}

Json Codedesk::remove_index(const std::string& agent_id, const std::string& file_path) {
  return store()->delete_code_mem(agent_id, file_path);
}

Json Codedesk::list_directory(const std::string& agent_id, const std::string& path) {
  Json items = s_.folders->list_dir(agent_id, path);
  int64_t count = py_len(items);
  Json r = Json::object();
  r["status"] = "ok";
  r["path"] = path.empty() ? std::string("/") : path;
  r["items"] = std::move(items);
  r["count"] = count;
  return r;
}

Json Codedesk::create_snapshot(const std::string& agent_id, const std::string& message, const Answers& before_store) {
  const Json failed = error_result("Snapshot failed. Is .zonvik initialized? (Requires zonvik DAG backend)");
  auto made = [&](Json sha) {
    Json r = Json::object();
    r["status"] = "ok";
    r["sha"] = std::move(sha);
    r["message"] = message;
    return r;
  };
  // Both answers are made before the snapshot is written, and the one
  // given is handed back as made.
  std::vector<Json> answers;
  Json sha = s_.folders->commit_snapshot(agent_id, message, [&](const std::string& id) {
    answers = {made(id), failed};
    if (before_store) before_store(answers);
  });
  if (!answers.empty()) return std::move(answers[py_truthy(sha) ? 0 : 1]);
  return py_truthy(sha) ? made(std::move(sha)) : failed;
}

Json Codedesk::compare_snapshots(const std::string& agent_id, const std::string& sha_a, const std::string& sha_b) {
  Json diff = s_.folders->get_diff(agent_id, sha_a, sha_b);
  if (diff.is_null())
    return error_result("Could not compare snapshots " + sha_a + " vs " + sha_b +
                        ". Check SHAs or .zonvik availability.");
  Json r = Json::object();
  r["status"] = "ok";
  r["sha_a"] = sha_a;
  r["sha_b"] = sha_b;
  r["diff"] = std::move(diff);
  return r;
}

std::shared_ptr<const Json> Codedesk::contexts_of(const std::string& agent_id) const {
  return store()->file_contexts_snapshot(agent_id);
}

Json Codedesk::stored_hash_ids(const std::string& agent_id, const std::string& normalized) const {
  Json out = Json::array();
  auto add = [&](const Json& context) {
    for (const Json& chunk : as_list(get_ref(context, "chunks", kEmptyList))) {
      const Json& h = get_ref(chunk, "hash_id", kEmptyText);
      if (py_truthy(h)) out.push_back(h);
    }
  };
  if (std::optional<std::shared_ptr<const Json>> record = store()->file_context_record(agent_id, normalized)) {
    if (*record) add(**record);
  } else {
    // The snapshot is let go of before the caller stores: a store may then
    // bring it up to date in place rather than copy every record.
    auto snapshot = contexts_of(agent_id);
    long idx = find_context(*snapshot, normalized);
    if (idx >= 0) add((*snapshot)[static_cast<size_t>(idx)]);
  }
  return out;
}

bool Codedesk::drop_unused_vectors(const std::string& agent_id, const Json& ids, bool at_once) {
  try {
    return delete_unreferenced_vectors(agent_id, ids, at_once);
  } catch (const std::bad_alloc&) {
    try {
      Logger(codeembeds::kLoggerName).error("[Codeembeds] Failed to drop unused vectors: out of memory");
    } catch (...) {  // no memory for the line either: the answer still says so
    }
    return false;
  }
}

bool Codedesk::delete_unreferenced_vectors(const std::string& agent_id, const Json& ids, bool at_once) {
  // The vector index keys an agent's vectors by hash alone, so a hash that
  // another stored file still holds must keep its vector.
  if (!ids.is_array()) throw_type(std::string("hash_ids must be list, not ") + py_type_name(ids));
  // Hashes compare by their JSON text. A text hash by the text itself (equal
  // texts have equal JSON texts), looked up among views into `ids`, so the
  // walk over every stored chunk copies nothing; other values, which no
  // indexing writes, by their dumped text.
  std::unordered_set<std::string_view> texts, held_texts;
  std::unordered_set<std::string> others, held_others;
  std::unordered_set<std::string> named;  // every text hash stored, when retiring
  for (const Json& id : ids) {
    if (id.is_string()) texts.insert(id.get_ref<const std::string&>());
    else others.insert(json_dumps(id));
  }
  auto mark = [&](const Json& h) {
    if (h.is_string()) {
      if (!at_once) named.insert(h.get_ref<const std::string&>());
      auto it = texts.find(h.get_ref<const std::string&>());
      if (it != texts.end()) held_texts.insert(*it);
    } else if (std::string text = json_dumps(h); others.count(text)) {
      held_others.insert(std::move(text));
    }
  };
  // The store's count of the text hashes its contexts name answers without
  // a walk over every stored chunk, when it keeps one. Otherwise the store
  // walks its contexts in place when it can, or they are read from its
  // snapshot. A read that fails (an I/O error) leaves every vector in
  // place: the caller's change is made, and only this last step failed,
  // which it answers as a failed save.
  std::shared_ptr<const chunkvault::HashUses> uses;
  try {
    if (others.empty()) uses = store()->hash_id_uses(agent_id);
    if (!uses && !store()->walk_file_contexts(agent_id, [&](const Json& ctx) { for_each_chunk_hash(ctx, mark); }))
      for_each_hash_id(*contexts_of(agent_id), mark);
  } catch (const OSErrorEx& e) {
    // Told where the vector store tells its other failed saves: on its logger.
    Logger(codeembeds::kLoggerName)
        .error("[Codeembeds] Failed to read the stored contexts to drop unused vectors: " + error_text(e));
    return false;
  }
  auto is_named = [&](const std::string& k) { return uses ? uses->count.count(k) > 0 : named.count(k) > 0; };
  Json doomed = Json::array();
  for (const Json& id : ids) {
    bool held;
    if (!id.is_string()) held = held_others.count(json_dumps(id)) > 0;
    else if (uses) held = is_named(id.get_ref<const std::string&>());
    else held = held_texts.count(id.get_ref<const std::string&>()) > 0;
    if (!held) doomed.push_back(id);
  }
  if (doomed.empty()) return true;
  const bool saved = at_once ? s_.vectors->delete_vectors(agent_id, doomed).has_value()
                             : s_.vectors->retire_vectors(agent_id, doomed, is_named);
  // The chunk cache keeps what the contexts name: the records of chunks no
  // context names any more go with their vectors. A record left behind
  // costs only space, so a failure here is told, not answered.
  try {
    std::vector<std::string> texts;
    for (const Json& id : doomed)
      if (id.is_string()) texts.push_back(id.get<std::string>());
    store()->drop_cached_chunks(texts);
  } catch (const std::exception& e) {
    try {
      Logger(codeembeds::kLoggerName).warning("[Codeembeds] Failed to drop cached chunks: " + error_text(e));
    } catch (...) {  // no memory for the line: the records stay, which is harmless
    }
  }
  return saved;
}

}  // namespace vm::codedesk
