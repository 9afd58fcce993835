// An in-memory agent memory database answering the folder view's and the
// session desk's calls with the store's rules: listings newest first (ties in
// file order) then sliced, lookups by id prefix, deletions by exact id,
// counts with the listing's filter. It records every call by name so tests
// can see what reached the store.
#pragma once
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/pynum.hpp"
#include "memory/folderview/recall_port.hpp"

namespace vmtest {

using vm::Json;

// Every member is public so tests can seed records, read the per-agent arrays and inspect the call
// log directly.
class FakeRecall : public vm::memory::RecallPort {
 public:
  // One JSON array per record kind; records stay in insertion order, which is what "file order"
  // means for this fake.
  struct Agent {
    Json memories = Json::array(), documents = Json::array(), checkpoints = Json::array(), logs = Json::array();
  };
  // A std::map, so list_agents answers in sorted name order. Reaching an agent through list_of or
  // ensure_agent creates it empty on first use.
  std::map<std::string, Agent> agents;
  std::vector<std::string> calls;
  int next_id = 0;
  // Stamps are derived from this counter, so records added later sort as newer, until the minutes
  // wrap as described at stamp().
  int clock = 0;  // created_at of added records: increasing, one per second

  // The first group is 0xa0000000 plus the counter in hex and the last is the counter in decimal,
  // padded to 12 digits. Counter 10 gives a000000a-0000-4000-8000-000000000010; the 36 characters
  // fit the 40-byte buffer.
  std::string new_id() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", 0xa0000000u + next_id, next_id);
    ++next_id;
    return buf;
  }
  // The date and hour are fixed; minutes and seconds come from the counter, so clock 75 gives
  // 2025-03-07T14:01:15.123456. Because the minutes are taken mod 60, stamps repeat after 3600
  // calls.
  std::string stamp() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-03-07T14:%02d:%02d.123456", (clock / 60) % 60, clock % 60);
    ++clock;
    return buf;
  }
  // Any kind other than the three named ones falls through to the logs array.
  Json& list_of(const std::string& agent, const std::string& kind) {
    Agent& a = agents[agent];
    if (kind == "memories") return a.memories;
    if (kind == "documents") return a.documents;
    if (kind == "checkpoints") return a.checkpoints;
    return a.logs;
  }

  // A filter that is absent or empty keeps every record; otherwise the record's key must equal the
  // filter string exactly. The stable sort compares created_at strings in descending order, so
  // equal stamps keep file order, and a missing or non-string stamp compares as "" and sorts last.
  Json listing(const std::string& agent, const char* kind, const char* key, const std::optional<std::string>& filter,
               int64_t limit, int64_t offset) {
    calls.push_back(std::string("list_") + kind);
    std::vector<Json> kept;
    for (const Json& r : list_of(agent, kind))
      if (!filter || filter->empty() || (r.contains(key) && r[key] == *filter)) kept.push_back(r);
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
      auto at = [](const Json& r) {
        return r.contains("created_at") && r["created_at"].is_string() ? r["created_at"].get<std::string>()
                                                                       : std::string();
      };
      return at(a) > at(b);
    });
    // The stop is offset plus limit, computed with vm::sat_add. For five kept records, offset 1
    // and limit 2 select positions 1 and 2, the second and third newest.
    auto [b, e] = vm::py_slice(kept.size(), offset, vm::sat_add(offset, limit));
    Json out = Json::array();
    for (size_t i = b; i < e; ++i) out.push_back(kept[i]);
    return out;
  }
  // rfind(id, 0) == 0 is a prefix test, so the first record in file order whose string id starts
  // with the text is returned. An empty id therefore matches the first record with a string id,
  // and when nothing matches the result is JSON null.
  Json lookup(const std::string& agent, const char* kind, const std::string& id) {
    calls.push_back(std::string("get_") + kind);
    for (const Json& r : list_of(agent, kind))
      if (r.contains("id") && r["id"].is_string() && r["id"].get<std::string>().rfind(id, 0) == 0) return r;
    return nullptr;
  }
  // Ids are compared as JSON values, so a numeric id never matches a string id. Only the first
  // match is erased, and the result is a JSON boolean.
  Json remove(const std::string& agent, const char* kind, const Json& id) {
    calls.push_back(std::string("delete_") + kind);
    Json& list = list_of(agent, kind);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].contains("id") && list[i]["id"] == id) {
        list.erase(i);
        return true;
      }
    return false;
  }
  // Uses the same filter rule as listing but ignores the limit and offset, so a count equals the
  // length of the unsliced listing.
  Json counting(const std::string& agent, const char* kind, const char* key, const std::optional<std::string>& f) {
    calls.push_back(std::string("count_") + kind);
    int64_t n = 0;
    for (const Json& r : list_of(agent, kind))
      if (!f || f->empty() || (r.contains(key) && r[key] == *f)) ++n;
    return n;
  }

  // Only memories accept an offset; the other three listings always start at the newest record.
  Json list_memories(const std::string& a, const std::optional<std::string>& f, int64_t limit,
                     int64_t offset) override {
    return listing(a, "memories", "memory_type", f, limit, offset);
  }
  Json list_documents(const std::string& a, const std::optional<std::string>& f, int64_t limit) override {
    return listing(a, "documents", "folder", f, limit, 0);
  }
  Json list_checkpoints(const std::string& a, const std::optional<std::string>& f, int64_t limit) override {
    return listing(a, "checkpoints", "checkpoint_type", f, limit, 0);
  }
  Json list_logs(const std::string& a, const std::optional<std::string>& f, int64_t limit) override {
    return listing(a, "logs", "log_type", f, limit, 0);
  }
  Json list_agents() override {
    calls.push_back("list_agents");
    Json out = Json::array();
    for (const auto& [name, _] : agents) out.push_back(name);
    return out;
  }
  // The stored array is returned unsorted, in insertion order.
  Json documents_in_file_order(const std::string& a) override {
    calls.push_back("documents_in_file_order");
    return list_of(a, "documents");
  }
  Json get_memory_by_id(const std::string& a, const std::string& id) override { return lookup(a, "memories", id); }
  Json get_document_by_id(const std::string& a, const std::string& id) override { return lookup(a, "documents", id); }
  Json get_checkpoint_by_id(const std::string& a, const std::string& id) override {
    return lookup(a, "checkpoints", id);
  }
  Json get_log_by_id(const std::string& a, const std::string& id) override { return lookup(a, "logs", id); }

  std::vector<vm::memory::NewMemory> added_memories;
  // Each optional field left unset gets a default: the restatement falls back to the content, and
  // the defaults are type "episodic", empty keyword and person lists, an empty topic, importance
  // 0.5 and empty metadata. The caller's NewMemory is kept in added_memories.
  Json add_memory(const vm::memory::NewMemory& m) override {
    calls.push_back("add_memory");
    added_memories.push_back(m);
    Json r = Json::object();
    r["id"] = new_id();
    r["content"] = m.content;
    r["lossless_restatement"] = m.lossless_restatement ? *m.lossless_restatement : m.content;
    r["memory_type"] = m.memory_type ? *m.memory_type : Json("episodic");
    r["keywords"] = m.keywords ? *m.keywords : Json::array();
    r["persons"] = m.persons ? *m.persons : Json::array();
    r["topic"] = m.topic ? *m.topic : Json("");
    r["importance"] = m.importance ? *m.importance : Json(0.5);
    r["metadata"] = m.metadata ? *m.metadata : Json::object();
    r["agent_id"] = m.agent_id;
    r["created_at"] = stamp();
    list_of(m.agent_id, "memories").push_back(r);
    return r["id"];
  }
  // size_bytes is the byte length of content, not its character count, and content_type is always
  // "markdown".
  Json add_document(const std::string& a, const std::string& filename, const std::string& content,
                    const std::string& folder, const Json& metadata) override {
    calls.push_back("add_document");
    Json r = Json::object();
    r["id"] = new_id();
    r["filename"] = filename;
    r["content"] = content;
    r["folder"] = folder;
    r["content_type"] = "markdown";
    r["size_bytes"] = content.size();
    r["metadata"] = metadata;
    r["created_at"] = stamp();
    list_of(a, "documents").push_back(r);
    return r["id"];
  }
  Json create_checkpoint(const std::string& a, const std::string& name, const std::string& type,
                         const std::string& description, const Json& metadata) override {
    calls.push_back("create_checkpoint");
    Json r = Json::object();
    r["id"] = new_id();
    r["agent_id"] = a;
    r["checkpoint_type"] = type;
    r["name"] = name;
    r["description"] = description;
    r["metadata"] = metadata;
    r["created_at"] = stamp();
    list_of(a, "checkpoints").push_back(r);
    return r["id"];
  }
  Json delete_memory(const std::string& a, const Json& id) override { return remove(a, "memories", id); }
  Json delete_document(const std::string& a, const Json& id) override { return remove(a, "documents", id); }
  Json delete_checkpoint(const std::string& a, const Json& id) override { return remove(a, "checkpoints", id); }
  Json delete_log(const std::string& a, const Json& id) override { return remove(a, "logs", id); }
  Json count_memories(const std::string& a, const std::optional<std::string>& f) override {
    return counting(a, "memories", "memory_type", f);
  }
  Json count_documents(const std::string& a, const std::optional<std::string>& f) override {
    return counting(a, "documents", "folder", f);
  }
  Json count_checkpoints(const std::string& a, const std::optional<std::string>& f) override {
    return counting(a, "checkpoints", "checkpoint_type", f);
  }
  Json count_logs(const std::string& a, const std::optional<std::string>& f) override {
    return counting(a, "logs", "log_type", f);
  }
  // operator[] is used only for its side effect of creating an empty agent; an existing agent is
  // left as it is.
  void ensure_agent(const std::string& a) override {
    calls.push_back("ensure_agent");
    agents[a];
  }
  void log_activity(const std::string& a, const std::string& log_type, const std::string& action,
                    const std::string& resource_type, const std::string& resource_id, const std::string& actor_type,
                    const std::string& actor_id) override {
    calls.push_back("log_activity");
    Json r = Json::object();
    r["id"] = new_id();
    r["agent_id"] = a;
    r["log_type"] = log_type;
    r["action"] = action;
    r["resource_type"] = resource_type;
    r["resource_id"] = resource_id;
    r["actor_type"] = actor_type;
    r["actor_id"] = actor_id;
    r["details"] = Json::object();
    r["created_at"] = stamp();
    list_of(a, "logs").push_back(r);
  }
  // Hits: memories whose restatement contains the query, in file order.
  Json search_memory(const std::string& a, const std::string& query, int64_t top_k) override {
    calls.push_back("search_memory");
    Json out = Json::array();
    for (const Json& m : list_of(a, "memories"))
      if (static_cast<int64_t>(out.size()) < top_k &&
          m.value("lossless_restatement", std::string()).find(query) != std::string::npos)
        out.push_back(m);
    return out;
  }
  // Returned unchanged by get_agent_stats; it stays JSON null unless a test assigns it.
  Json stats_answer;  // what get_agent_stats answers
  Json get_agent_stats(const std::string&) override {
    calls.push_back("get_agent_stats");
    return stats_answer;
  }
  Json export_memories(const std::string& a) override {
    calls.push_back("export_memories");
    Json out = Json::object();
    out["agent_id"] = a;
    out["memories"] = list_of(a, "memories");
    return out;
  }
  // The data is ignored; only the mode is recorded, as part of the call name.
  Json import_memories(const std::string&, const Json&, const std::string& mode) override {
    calls.push_back("import_memories:" + mode);
    Json out = Json::object();
    out["status"] = "success";
    return out;
  }

  // Test helpers: a stored record with the given fields.
  Json& put(const std::string& agent, const std::string& kind, Json record) {
    Json& list = list_of(agent, kind);
    list.push_back(std::move(record));
    return list.back();
  }
};

}  // namespace vmtest
