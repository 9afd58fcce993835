// CodingContextStore: lookups, import queries, invalidation, reports and the
// listing over an agent's stored contexts.
#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "base/files.hpp"
#include "base/pynum.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/chunkvault/store_sources.hpp"
#include "store/data_files.hpp"
#include "store/temp_names.hpp"

namespace vm::chunkvault {
namespace {

// Callers can loop over the result without checks; the shared empty list is allocated once and
// never destroyed, so the returned reference stays usable for the whole run.
const Json& chunks_of(const Json& record) {
  static const Json& empty = *new Json(Json::array());
  auto it = record.find("chunks");
  return it != record.end() && it->is_array() ? *it : empty;
}

// A key that is present but not text gives the fallback as well, e.g. a numeric "name" yields "".
std::string text_of(const Json& m, const char* key, const char* fallback) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The chunks' true hash ids, each once, in order.
Json hash_ids_of(const Json& record) {
  Json out = Json::array();
  // The set keeps only first occurrences, so chunks with ids a, b, a give ["a", "b"]; non-map
  // chunks and missing, non-text or empty ids are skipped.
  std::unordered_set<std::string> seen;
  for (const Json& c : chunks_of(record)) {
    if (!c.is_object()) continue;
    auto h = c.find("hash_id");
    if (h == c.end() || !h->is_string() || h->get_ref<const std::string&>().empty()) continue;
    if (seen.insert(h->get<std::string>()).second) out.push_back(*h);
  }
  return out;
}

// What the store knows of a file's flow: its units and the calls each makes.
Json code_flow_of(const Json& record) {
  // Every map chunk becomes a unit, even one without a name (its name is ""); "calls" is keyed by
  // name, so of two chunks with the same name the later one's targets replace the earlier ones.
  Json units = Json::array();
  Json calls = Json::object();
  for (const Json& c : chunks_of(record)) {
    if (!c.is_object()) continue;
    std::string name = text_of(c, "name", "");
    Json unit = Json::object();
    unit["name"] = name;
    unit["type"] = text_of(c, "type", "block");
    unit["start_line"] = c.value("start_line", Json(0));
    unit["end_line"] = c.value("end_line", Json(0));
    units.push_back(std::move(unit));
    Json targets = Json::array();
    auto cl = c.find("calls");
    // Call entries that are not maps or have no "target" are skipped; targets are copied as
    // stored, of whatever JSON kind.
    if (cl != c.end() && cl->is_array())
      for (const Json& call : *cl)
        if (call.is_object() && call.contains("target")) targets.push_back(call["target"]);
    if (!targets.empty()) calls[name] = std::move(targets);
  }
  Json flow = Json::object();
  flow["units"] = std::move(units);
  flow["calls"] = std::move(calls);
  return flow;
}

// An integer token_count is trusted as is; otherwise the estimate is the content's code point
// length divided by 4, rounded down, e.g. 10 code points give 2.
int64_t token_estimate(const Json& chunk) {
  auto t = chunk.find("token_count");
  if (t != chunk.end() && t->is_number_integer()) return t->get<int64_t>();
  return static_cast<int64_t>(cp_len(text_of(chunk, "content", "")) / 4);
}

}  // namespace

// Stats the source file on each call, so every report that checks freshness touches the disk once
// per stored file.
bool CodingContextStore::is_stale(const Entry& entry) const {
  return stale_source(entry.source, source_stamp(text_of(*entry.record, "file_path", "")));
}

// The file on disk goes first, then the in-memory state changes inside after_change: the snapshot
// entry, the hash id counts and the stem count all drop together with the by_path entry.
void CodingContextStore::remove_context(const std::string& agent_id, Contexts& c, const std::string& norm_path,
                                        const std::string& file) {
  remove_context_file(file);
  after_change(c, [&] {
    auto it = c.by_path.find(norm_path);
    Json* snap = own_snapshot(c);
    if (it != c.by_path.end()) {
      // The snapshot index is by_path's position, taken before the erase, because the erase shifts
      // every later position down by one.
      if (snap) snap->erase(static_cast<size_t>(it - c.by_path.begin()));
      if (HashUses* uses = own_hash_uses(c)) count_hash_ids(*uses, *it->second.record, -1);
      c.by_path.erase(it);
      count_stem(c.stems, norm_path, -1);
    }
    // These run even when the path was not stored, so a removal of an unknown path still notes the
    // file and restamps the agent.
    note_file(c, agent_id, norm_path);
    restamp(c, agent_id);
  });
}

// Index k of the result is the context file of norms[k], which lets callers pair the two lists by
// position.
std::vector<std::string> CodingContextStore::context_files(const std::string& agent_id,
                                                           const std::vector<std::string>& norms) const {
  std::vector<std::string> files;
  files.reserve(norms.size());
  for (const std::string& norm : norms) files.push_back(context_file(agent_id, norm));
  return files;
}

Json CodingContextStore::retrieve_file_context(const std::string& agent_id, const std::string& path) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  Json out = Json::object();
  // Lookups go by normalized path, so "a/./b.py" finds "a/b.py"; a miss reports the path as the
  // caller gave it.
  auto it = c.by_path.find(py_normpath(path));
  if (it == c.by_path.end()) {
    out["status"] = "cache_miss";
    out["file_path"] = path;
    return out;
  }
  const Entry& e = it->second;
  out["status"] = "cache_hit";
  out["file_path"] = e.record->value("file_path", Json(path));
  out["language"] = e.record->value("language", Json("unknown"));
  // Freshness is judged now, by stat, not stored with the record.
  out["freshness"] = is_stale(e) ? "stale" : "fresh";
  out["chunk_count"] = static_cast<int64_t>(chunks_of(*e.record).size());
  out["code_flow"] = code_flow_of(*e.record);
  return out;
}

Json CodingContextStore::get_file_imports(const std::string& agent_id, const std::string& path) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  auto it = c.by_path.find(py_normpath(path));
  // A miss gives an empty list rather than an error.
  return it == c.by_path.end() ? Json::array() : it->second.imports;
}

Json CodingContextStore::find_importers(const std::string& agent_id, const std::string& module_name) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  Json out = Json::array();
  for (const auto& [norm, e] : c.by_path) {
    // A file whose own stem equals module_name is skipped, e.g. "util.py" never counts as
    // importing "util".
    if (py_splitext(py_basename(norm)).first == module_name) continue;  // the module itself
    for (const Json& rec : e.imports) {
      const std::string& module = rec["module"].get_ref<const std::string&>();
      size_t dot = module.rfind('.');
      // Only the last dotted part is compared, so module "pkg.util" matches "util" while
      // "util.extra" does not.
      bool hit = (dot == std::string::npos ? module : module.substr(dot + 1)) == module_name;
      // "from pkg import module" names the module among the imported names.
      if (!hit && rec.contains("names"))
        for (const Json& n : rec["names"]) hit = hit || n == module_name;
      if (!hit) continue;
      Json r = Json::object();
      r["file_path"] = e.record->value("file_path", Json(norm));
      r["module"] = module;
      r["line"] = rec.value("line", Json(0));
      out.push_back(std::move(r));
      // At most one record per importing file is returned, from its first matching import.
      break;  // one record per importing file
    }
  }
  return out;
}

Json CodingContextStore::invalidate_with_vectors(const std::string& agent_id, const std::string& file_path,
                                                 const BeforeStore<Json>& before_store) {
  std::string norm = py_normpath(file_path);
  Json out = Json::object();
  {
    std::lock_guard g(mu_);
    std::optional<store::PathLock> folder;
    // Whatever lock contexts_for_change places in folder is released when this block ends, before
    // the hand-over runs.
    Contexts& c = contexts_for_change(agent_id, norm, false, folder);
    auto it = c.by_path.find(norm);
    out["removed"] = it != c.by_path.end();
    out["file_path"] = file_path;
    // Hash ids are collected before any removal, since the record they come from is gone
    // afterwards.
    out["hash_ids"] = it != c.by_path.end() ? hash_ids_of(*it->second.record) : Json::array();
    // A miss returns removed false and empty hash ids without calling the hand-over.
    if (it == c.by_path.end()) return out;
    if (!before_store) {
      // Without a hand-over the context is removed at once, still under mu_.
      remove_context(agent_id, c, norm, context_file(agent_id, norm));
      return out;
    }
  }
  remove_after_hand_over(agent_id, norm, {norm}, out, before_store);
  return out;
}

Json CodingContextStore::invalidate_stale(const std::string& agent_id, const BeforeStore<Json>& before_store) {
  // Stale paths are collected first and removed afterwards, because removing entries while looping
  // over by_path would break the loop.
  std::vector<std::string> stale;
  Json out = Json::object();
  {
    std::lock_guard g(mu_);
    std::optional<store::PathLock> folder;
    Contexts& c = contexts_for_change(agent_id, {}, false, folder);
    for (const auto& [norm, e] : c.by_path)
      if (is_stale(e)) stale.push_back(norm);
    Json files = Json::array(), hash_ids = Json::array();
    for (const std::string& norm : stale) {
      const Json& record = *c.by_path.at(norm).record;
      files.push_back(record.value("file_path", Json(norm)));
      // Ids are not merged across files, so an id named by two stale files appears twice.
      for (const Json& h : hash_ids_of(record)) hash_ids.push_back(h);
    }
    out["invalidated"] = static_cast<int64_t>(stale.size());
    out["files"] = std::move(files);
    out["hash_ids"] = std::move(hash_ids);
    if (stale.empty()) return out;
    if (!before_store) {
      // All file names are computed before the first removal changes by_path.
      const std::vector<std::string> files = context_files(agent_id, stale);
      for (size_t k = 0; k < stale.size(); ++k) remove_context(agent_id, c, stale[k], files[k]);
      return out;
    }
  }
  // The empty path asks contexts_for_change for no particular file while it finds the agent's
  // contexts again after the hand-over.
  remove_after_hand_over(agent_id, {}, stale, out, before_store);
  return out;
}

void CodingContextStore::remove_after_hand_over(const std::string& agent_id, const std::string& norm_path,
                                                const std::vector<std::string>& norms, const Json& answer,
                                                const BeforeStore<Json>& before_store) {
  // The hand-over runs holding no lock of the store; a context changed or
  // removed meanwhile by another caller of the store is removed as it is
  // now, or stays gone.
  before_store(answer);
  std::lock_guard g(mu_);
  std::optional<store::PathLock> folder;
  Contexts& c = contexts_for_change(agent_id, norm_path, false, folder);
  const std::vector<std::string> files = context_files(agent_id, norms);
  for (size_t k = 0; k < norms.size(); ++k)
    if (c.by_path.count(norms[k])) remove_context(agent_id, c, norms[k], files[k]);
}

std::optional<store::PathLock> CodingContextStore::chunk_cache_lock(store::LockMode mode) const {
  const std::string folder = path_join(root_, ".chunk_cache_lock");
  // The lock is built in place on the ".chunk_cache_lock" folder under the root, with a callback
  // that makes that folder's data directories.
  return std::optional<store::PathLock>(std::in_place, folder, [&] { store::make_data_dirs(folder, root_); }, mode);
}

// Shared mode lets many holders in at once; drop_cached_chunks asks for exclusive mode and so
// waits until they all let go.
std::optional<store::PathLock> CodingContextStore::hold_chunk_cache() {
  return chunk_cache_lock(store::LockMode::Shared);
}

void CodingContextStore::drop_cached_chunks(const std::vector<std::string>& hash_ids) {
  if (hash_ids.empty()) return;
  // Every id starts as unnamed and is struck off once any agent's counts name it; the views point
  // into hash_ids, which outlives the set, and duplicate ids collapse into one.
  std::unordered_set<std::string_view> unnamed(hash_ids.begin(), hash_ids.end());
  // No writer of any process is between writing a record and storing the
  // context that names it while this holds: what no stored context names
  // now is named by none until the removals are done.
  const std::optional<store::PathLock> no_writers = chunk_cache_lock(store::LockMode::Exclusive);
  std::lock_guard g(mu_);
  // A chunk's hash is its content's, so another agent's context may name
  // the same chunk: its record stays. Agents are the folders under agents/
  // (safe ids), and the empty id, whose contexts live in agents/ itself.
  const std::string agents = path_join(root_, "agents");
  // The empty id is always checked first, before the named agent folders.
  std::vector<std::string> ids{""};
  if (dir_exists(agents))
    for (std::string& name : list_dir(agents)) ids.push_back(std::move(name));
  for (const std::string& id : ids) {
    if (unnamed.empty()) return;
    // An agent without a contexts folder has nothing stored and is skipped without loading.
    if (!dir_exists(contexts_dir(id))) continue;
    // The agent's hash id count answers without a walk over its chunks; a
    // context of a shape the count does not cover names every chunk it
    // may, so the records stay.
    Contexts& c = contexts(id);
    const HashUses& uses = *counted_hash_uses(c);
    // Returning here deletes no record at all, even ids that earlier agents left unnamed.
    if (uses.irregular) return;
    for (auto it = unnamed.begin(); it != unnamed.end();)
      it = uses.count.count(std::string(*it)) ? unnamed.erase(it) : std::next(it);
  }
  const std::string dir = path_join(root_, "chunk_cache");
  for (const std::string& id : hash_ids)
    if (unnamed.count(id)) store::remove_data_file(path_join(dir, sha256_hex(id) + ".json"));
}

Json CodingContextStore::get_detailed_cache_stats(const std::string& agent_id) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  int64_t chunks = 0, stale = 0;
  Json languages = Json::object();
  for (const auto& [norm, e] : c.by_path) {
    chunks += static_cast<int64_t>(chunks_of(*e.record).size());
    if (is_stale(e)) ++stale;
    std::string lang = text_of(*e.record, "language", "unknown");
    languages[lang] = languages.value(lang, int64_t{0}) + 1;
  }
  std::string cache_dir = path_join(root_, "chunk_cache");
  int64_t cached = 0;
  if (dir_exists(cache_dir))
    for (const std::string& name : list_dir(cache_dir)) cached += !store::is_temp_name(name);
  Json out = Json::object();
  out["status"] = "ok";
  out["agent_id"] = agent_id;
  out["files_cached"] = static_cast<int64_t>(c.by_path.size());
  out["chunks_cached"] = chunks;
  // Fresh files are all stored files minus the stale ones, so both counts always add up to
  // files_cached.
  out["fresh_files"] = static_cast<int64_t>(c.by_path.size()) - stale;
  out["stale_files"] = stale;
  out["languages"] = std::move(languages);
  out["chunk_cache_entries"] = cached;
  return out;
}

Json CodingContextStore::get_token_savings_report(const std::string& agent_id) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  int64_t full = 0, summaries = 0, chunks = 0;
  for (const auto& [norm, e] : c.by_path)
    for (const Json& chunk : chunks_of(*e.record)) {
      if (!chunk.is_object()) continue;
      ++chunks;
      full += token_estimate(chunk);
      // Summary tokens use the same rule as content: code points divided by 4, rounded down.
      summaries += static_cast<int64_t>(cp_len(text_of(chunk, "summary", "")) / 4);
    }
  Json out = Json::object();
  out["status"] = "ok";
  out["agent_id"] = agent_id;
  out["files_indexed"] = static_cast<int64_t>(c.by_path.size());
  out["chunks_indexed"] = chunks;
  out["full_context_tokens"] = full;
  out["summary_tokens"] = summaries;
  out["tokens_saved"] = std::max<int64_t>(0, full - summaries);
  // Savings are clipped at zero; e.g. 200 full and 50 summary tokens save 150, which is 75.0
  // percent, and zero full tokens give 0.0.
  out["savings_percent"] =
      full > 0
          ? py_round(100.0 * static_cast<double>(std::max<int64_t>(0, full - summaries)) / static_cast<double>(full), 1)
          : 0.0;
  return out;
}

Json CodingContextStore::get_usage_report(const std::string& agent_id) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  Json languages = Json::object();
  int64_t chunks = 0, calls = 0;
  std::vector<std::pair<int64_t, Json>> sizes;
  for (const auto& [norm, e] : c.by_path) {
    // Unlike the savings report, chunk counts here include list entries that are not maps.
    int64_t n = static_cast<int64_t>(chunks_of(*e.record).size());
    chunks += n;
    for (const Json& chunk : chunks_of(*e.record)) {
      auto cl = chunk.is_object() ? chunk.find("calls") : chunk.end();
      if (chunk.is_object() && cl != chunk.end() && cl->is_array()) calls += static_cast<int64_t>(cl->size());
    }
    std::string lang = text_of(*e.record, "language", "unknown");
    languages[lang] = languages.value(lang, int64_t{0}) + 1;
    sizes.emplace_back(n, e.record->value("file_path", Json(norm)));
  }
  // A stable sort in descending order keeps by_path order among files with equal chunk counts;
  // only the first five are reported.
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json largest = Json::array();
  for (size_t i = 0; i < sizes.size() && i < 5; ++i) {
    Json f = Json::object();
    f["file_path"] = sizes[i].second;
    f["chunks"] = sizes[i].first;
    largest.push_back(std::move(f));
  }
  Json out = Json::object();
  out["status"] = "ok";
  out["agent_id"] = agent_id;
  out["files_indexed"] = static_cast<int64_t>(c.by_path.size());
  out["chunks_indexed"] = chunks;
  out["calls_recorded"] = calls;
  out["languages"] = std::move(languages);
  out["largest_files"] = std::move(largest);
  return out;
}

Json CodingContextStore::list_code_mems(const std::string& agent_id, int64_t limit, int64_t offset) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  // sat_add keeps offset plus limit from overflowing; e.g. with 10 files, offset 8 and limit 5 ask
  // for positions 8 to 13, and the loop yields only positions 8 and 9.
  SliceBounds b = py_slice(c.by_path.size(), offset, sat_add(offset, limit));
  Json files = Json::array();
  size_t i = 0;
  // The loop walks the whole map even past the slice end, since only a count of position is kept.
  for (const auto& [norm, e] : c.by_path) {
    if (i >= b.begin && i < b.end) {
      Json f = Json::object();
      f["file_path"] = e.record->value("file_path", Json(norm));
      f["language"] = e.record->value("language", Json("unknown"));
      f["chunk_count"] = static_cast<int64_t>(chunks_of(*e.record).size());
      files.push_back(std::move(f));
    }
    ++i;
  }
  Json out = Json::object();
  out["status"] = "ok";
  out["total"] = static_cast<int64_t>(c.by_path.size());
  out["limit"] = limit;
  out["offset"] = offset;
  out["files"] = std::move(files);
  return out;
}

Json CodingContextStore::delete_code_mem(const std::string& agent_id, const std::string& file_path) {
  std::lock_guard g(mu_);
  std::string norm = py_normpath(file_path);
  std::optional<store::PathLock> folder;
  Contexts& c = contexts_for_change(agent_id, norm, false, folder);
  // The answer is a JSON boolean: false when no context is stored at that normalized path.
  if (!c.by_path.count(norm)) return false;
  remove_context(agent_id, c, norm, context_file(agent_id, norm));
  return true;
}

}  // namespace vm::chunkvault
