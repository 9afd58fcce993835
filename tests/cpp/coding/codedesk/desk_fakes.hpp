// Test doubles for the services a Codedesk works through: an in-memory store
// whose answers a test can set, and recording ports.
#pragma once
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "outside/splitwork/chunker.hpp"
#include "outside/splitwork/language.hpp"

namespace deskfake {

using vm::Json;

// FakeStore stands in for the coding context store: it keeps each agent's file contexts as a JSON
// array in contexts, logs most overridden calls by name into calls (the imports, importers and
// listing calls add their argument), and answers reports and invalidations with whatever a test
// put in answer. cache_chunk, get_cached_chunk and global_index log nothing.
struct FakeStore : vm::chunkvault::ICodingContextStore {
  std::vector<std::string> calls;
  std::map<std::string, Json> contexts;   // agent -> list
  std::map<std::string, Json> imports;    // path as asked -> list
  std::map<std::string, Json> importers;  // stem -> list
  // When a test sets this to anything but null, retrieve_file_context returns it unchanged and
  // skips the lookup in contexts.
  Json lookup = Json();                   // null: derived from contexts
  // One shared answer for invalidate_with_vectors, invalidate_stale, stats, savings, usage,
  // list_code_mems and delete_code_mem, so a test sets it once before the call it checks.
  Json answer = Json::object();           // reports, listing, invalidation answers
  Json global = Json::object();

  // emplace inserts an empty array only for an agent not seen yet and otherwise leaves the list
  // alone; the reference lets both the fake's methods and tests edit the stored list in place,
  // which is how tests plant contexts of other files.
  Json& list(const std::string& agent) {
    auto [it, fresh] = contexts.emplace(agent, Json::array());
    return it->second;
  }
  // A record whose file_path equals the new path after vm::py_normpath on both sides is replaced
  // in place, so indexing one file under two spellings leaves one record; otherwise the record is
  // appended. The last argument is ignored and the answer is always an empty object.
  Json store_file_chunks(const std::string& agent, const std::string& path, const Json& chunks,
                         const std::string& language, const std::string&) override {
    calls.push_back("store_file_chunks");
    Json rec = Json::object();
    rec["file_path"] = path;
    rec["chunks"] = chunks;
    rec["language"] = language;
    Json& l = list(agent);
    for (Json& r : l)
      if (vm::py_normpath(r.value("file_path", "")) == vm::py_normpath(path)) {
        r = rec;
        return Json::object();
      }
    l.push_back(rec);
    return Json::object();
  }
  void cache_chunk(const Json&) override {}
  Json get_cached_chunk(const std::string&) override { return Json(); }
  // The key is ignored: every kind of agent data reads the same context list, returned by value,
  // so callers get a copy.
  Json load_agent_data(const std::string& agent, const std::string&) override {
    calls.push_back("load_agent_data");
    return list(agent);
  }
  // Replaces the agent's whole list; saving an empty array is how an "all" invalidation clears it
  // in these tests.
  void save_agent_data(const std::string& agent, const std::string&, const Json& data) override {
    calls.push_back("save_agent_data");
    list(agent) = data;
  }
  Json global_index() override { return global; }
  void set_global_index(Json g) override {
    calls.push_back("set_global_index");
    global = std::move(g);
  }
  // Checked only after the call is logged, so calls shows the save was attempted even when it
  // throws std::bad_alloc.
  bool index_out_of_memory = false;  // save_global_index runs out of memory
  void save_global_index() override {
    calls.push_back("save_global_index");
    if (index_out_of_memory) throw std::bad_alloc();
  }
  // Only the stored path is normalised; the asked path is compared as given. The derived answer
  // always reports "fresh".
  Json retrieve_file_context(const std::string& agent, const std::string& path) override {
    calls.push_back("retrieve_file_context");
    if (!lookup.is_null()) return lookup;
    Json r = Json::object();
    bool hit = false;
    for (const Json& c : list(agent)) hit = hit || vm::py_normpath(c.value("file_path", "")) == path;
    r["status"] = hit ? "cache_hit" : "cache_miss";
    r["freshness"] = "fresh";
    return r;
  }
  // Looked up by the path exactly as asked, with no normalisation; an unknown path gives an empty
  // array.
  Json get_file_imports(const std::string&, const std::string& path) override {
    calls.push_back("get_file_imports:" + path);
    auto it = imports.find(path);
    return it == imports.end() ? Json::array() : it->second;
  }
  Json find_importers(const std::string&, const std::string& module) override {
    calls.push_back("find_importers:" + module);
    auto it = importers.find(module);
    return it == importers.end() ? Json::array() : it->second;
  }
  // Removes at most the first record whose normalised path matches, then returns the preset answer
  // whatever happened, so the removal shows only as a change in the list.
  Json invalidate_with_vectors(const std::string& agent, const std::string& path,
                               const vm::BeforeStore<Json>& = {}) override {
    calls.push_back("invalidate_with_vectors");
    Json& l = list(agent);
    for (size_t i = 0; i < l.size(); ++i)
      if (vm::py_normpath(l[i].value("file_path", "")) == vm::py_normpath(path)) {
        l.erase(i);
        break;
      }
    return answer;
  }
  // Removes nothing; only the preset answer reaches the caller.
  Json invalidate_stale(const std::string&, const vm::BeforeStore<Json>& = {}) override {
    calls.push_back("invalidate_stale");
    return answer;
  }
  Json get_detailed_cache_stats(const std::string&) override {
    calls.push_back("stats");
    return answer;
  }
  Json get_token_savings_report(const std::string&) override {
    calls.push_back("savings");
    return answer;
  }
  Json get_usage_report(const std::string&) override {
    calls.push_back("usage");
    return answer;
  }
  // Limit and offset go into the logged call so a test can check the paging a caller passed on.
  Json list_code_mems(const std::string&, int64_t limit, int64_t offset) override {
    calls.push_back("list_code_mems:" + std::to_string(limit) + "," + std::to_string(offset));
    return answer;
  }
  Json delete_code_mem(const std::string&, const std::string&) override {
    calls.push_back("delete");
    return answer;
  }
};

// FakeVectors records each successful delete_vectors call in deleted and reports the number of ids
// as the count.
struct FakeVectors : vm::codedesk::CodeembedsPort {
  std::vector<Json> deleted;  // one entry per call
  bool out_of_memory = false;  // a deletion runs out of memory
  // Order matters: a non-array is a type error before the memory check, and both failures happen
  // before recording, so deleted lists only deletions that succeeded.
  std::optional<int64_t> delete_vectors(const std::string&, const Json& ids) override {
    if (!ids.is_array()) vm::throw_type("hash_ids must be list");
    if (out_of_memory) throw std::bad_alloc();
    deleted.push_back(ids);
    return static_cast<int64_t>(ids.size());
  }
};

// FakeBuilder forwards to the shared FakeStore unless told to fail or to answer for it; store must
// be set before the first call, which Desk's constructor does.
struct FakeBuilder : vm::codedesk::CodeingestPort {
  std::shared_ptr<FakeStore> store;
  std::vector<Json> received;
  bool fail = false;
  Json override_answer;  // non-null: answered instead of the store's
  Json process_file_chunks(const std::string& agent, const std::string& path, const Json& chunks,
                           const std::string& language, const std::optional<Json>&,
                           const vm::BeforeStore<std::vector<Json>>& = {},
                           const vm::codeembeds::ReadyVectors* = nullptr) override {
    // Recorded before the failure check, so a test sees what was sent even when fail makes the
    // call throw.
    received.push_back(chunks);
    if (fail) throw vm::Error(vm::ErrorKind::Runtime, "store down");
    if (!override_answer.is_null()) return override_answer;
    return store->store_file_chunks(agent, path, chunks, language, "");
  }
};

// FakeRetriever logs each top_k; with answer left null it echoes the query with an empty result
// list.
struct FakeRetriever : vm::codedesk::CodefinderPort {
  Json answer;
  std::vector<int64_t> top_ks;
  Json search(const std::string&, const std::string& query, int64_t top_k, const std::optional<Json>&) override {
    top_ks.push_back(top_k);
    if (!answer.is_null()) return answer;
    Json r = Json::object();
    r["status"] = "search_results";
    r["query"] = query;
    r["results"] = Json::array();
    return r;
  }
};

// Defaults: an empty listing, a non-empty sha so snapshots succeed, and an empty object as the
// diff.
struct FakeFolders : vm::codedesk::CodefoldersPort {
  Json items = Json::array(), sha = Json("abc"), diff = Json::object();
  std::vector<std::string> calls;
  Json list_dir(const std::string&, const std::string& path) override {
    calls.push_back("list_dir:" + path);
    return items;
  }
  Json commit_snapshot(const std::string&, const std::string& message,
                       const vm::BeforeStore<std::string>& = {}) override {
    calls.push_back("commit:" + message);
    return sha;
  }
  Json get_diff(const std::string&, const std::string&, const std::string&) override { return diff; }
};

// The real chunker behind the engine port, with hooks to make it fail.
struct TestEngine : vm::codedesk::ChunkEnginePort {
  // Counted before the failure check, so a failed detection still counts.
  int detect_calls = 0;
  bool fail_detect = false;
  std::vector<Json> fixed;  // when non-empty: these records instead of chunking
  // Only this flag decides: while it is set chunk_file returns fixed as it stands, and an empty
  // fixed gives no chunks at all.
  bool use_fixed = false;
  Json language;  // when not null: the detected language instead of the real one
  Json detect_language(const std::string& path) override {
    ++detect_calls;
    if (fail_detect) throw vm::Error(vm::ErrorKind::Runtime, "detector broke");
    return language.is_null() ? Json(vm::outside::detect_language(path)) : language;
  }
  // A language that is not a string is chunked with the "other" chunker.
  std::vector<Json> chunk_file(const Json& lang, const std::string& content, const std::string& path) override {
    if (use_fixed) return fixed;
    return vm::outside::Splitwork::get_chunker(lang.is_string() ? lang.get<std::string>() : "other")
        .chunk_file(content, path);
  }
};

// Desk wires one instance of every fake into a Codedesk, leaves the last DeskServices member
// default-constructed, and keeps shared pointers so tests can steer and inspect the fakes after
// construction.
struct Desk {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeVectors> vectors = std::make_shared<FakeVectors>();
  std::shared_ptr<FakeBuilder> builder = std::make_shared<FakeBuilder>();
  std::shared_ptr<FakeRetriever> retriever = std::make_shared<FakeRetriever>();
  std::shared_ptr<FakeFolders> folders = std::make_shared<FakeFolders>();
  std::shared_ptr<TestEngine> engine = std::make_shared<TestEngine>();
  std::unique_ptr<vm::codedesk::Codedesk> desk;
  Desk() {
    // Must precede the Codedesk's construction so the builder can forward to the very store the
    // desk reads.
    builder->store = store;
    desk = std::make_unique<vm::codedesk::Codedesk>(
        vm::codedesk::DeskServices{store, vectors, builder, retriever, folders, engine, {}});
  }
  // Lets tests write d->index_file(...) against the wrapped Codedesk.
  vm::codedesk::Codedesk* operator->() { return desk.get(); }
};

// hash_id is set only for a non-empty hash, so chunk("z", "block") builds a chunk with no hash;
// keys in extra overwrite the ones set above.
inline Json chunk(std::string name, std::string type, std::string hash = "", Json extra = Json::object()) {
  Json c = Json::object();
  c["name"] = std::move(name);
  c["type"] = std::move(type);
  if (!hash.empty()) c["hash_id"] = std::move(hash);
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
  return c;
}

// Builds a stored file-context record; keys in extra overwrite file_path or chunks.
inline Json context(std::string path, Json chunks, Json extra = Json::object()) {
  Json c = Json::object();
  c["file_path"] = std::move(path);
  c["chunks"] = std::move(chunks);
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
  return c;
}

}  // namespace deskfake
