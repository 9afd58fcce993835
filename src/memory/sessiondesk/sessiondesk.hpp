// Sessiondesk: the session and context facade of the memory side. It sits on
// one agent memory database (the store) and a folder view over it, keeps at
// most one open session per agent id in memory, turns user messages into
// memories by phrase rules, checks messages and answers against memory, and
// answers the host with maps that carry a "status".
//
// Thread safety: the session map has its own mutex, never held across a
// store call. Everything else is the store's. Errors of the store and the
// folder view pass out unchanged.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "memory/folderview/folderview.hpp"
#include "memory/folderview/recall_port.hpp"
#include "store/held_folder.hpp"

namespace vm::sessiondesk {

using memory::RecallPort;

// One open session (never stored).
struct SessionContext {
  std::string agent_id;
  std::string session_id;
  std::string started_at;
  std::string last_activity;
  Json working_memory = Json::array();
  std::vector<std::string> recent_queries;  // oldest first, at most 10
  std::string conversation_summary;
  std::vector<std::string> key_points;
  // The agent's folder the session was opened on, held while the session is
  // open (one descriptor): its log entry and its end's checkpoint go into
  // that very folder or nowhere (RecallPort::open_agent).
  store::HeldFolder folder;
};

class Sessiondesk {
 public:
  explicit Sessiondesk(std::shared_ptr<RecallPort> store);

  const std::shared_ptr<RecallPort>& store() const { return store_; }
  const std::shared_ptr<folderview::LocalFolderview>& fs() const { return fs_; }

  // A copy of the open sessions, in the order they were opened.
  std::vector<SessionContext> sessions() const;

  // Sessions. The writing calls hand their answer to `before_store` before
  // anything is stored; session_end closes the session only after that.
  Json session_start(const std::string& agent_id, bool auto_pull_context, const BeforeStore<Json>& before_store = {});
  Json session_end(const std::string& agent_id, const std::optional<std::string>& conversation_summary,
                   const std::optional<Json>& key_points, const BeforeStore<Json>& before_store = {});
  Json conversation_checkpoint(const std::string& agent_id, const std::string& conversation_summary,
                               const std::optional<Json>& key_points, const BeforeStore<Json>& before_store = {});

  // Memory access, answers and summaries.
  // The answer goes to `before_store` before any fact is stored.
  Json add_memory(const std::string& agent_id, const Json& memories, const BeforeStore<Json>& before_store = {});
  Json search_memory(const std::string& agent_id, const std::string& query, int64_t top_k);
  Json get_context_answer(const std::string& agent_id, const std::string& question);
  Json list_memories(const std::string& agent_id, int64_t limit, int64_t offset,
                     const std::optional<std::string>& filter_topic, const std::optional<std::string>& filter_person);
  Json memory_summary(const std::string& agent_id, const std::optional<std::string>& focus_topic,
                      const std::string& summary_length);

  // Automatic remembering. The answer goes to `before_store` before any
  // fact is stored.
  Json auto_remember(const std::string& agent_id, const std::string& user_message,
                     const BeforeStore<Json>& before_store = {});
  static Json should_remember(const std::string& message);

  // Response checks, hints and the knowledge overview.
  static Json pre_response_check(const std::string& user_message);
  Json am_i_missing_something(const std::string& about_to_say, const std::optional<std::string>& agent_id);
  Json get_memory_hints(const std::string& agent_id);
  Json what_do_i_know(const std::string& agent_id);

  // Pass-throughs to the store and the folder view.
  Json get_agent_stats(const std::string& agent_id);
  Json list_dir(const std::string& agent_id, const std::string& path);
  Json read_file(const std::string& agent_id, const std::string& path);
  Json get_folder_stats(const std::string& agent_id);
  Json export_memories(const std::string& agent_id);
  Json import_memories(const std::string& agent_id, const Json& export_data, const std::string& merge_mode);

 private:
  std::shared_ptr<RecallPort> store_;
  std::shared_ptr<folderview::LocalFolderview> fs_;

  mutable ForkGuardedMutex sessions_mutex_;
  std::vector<SessionContext> sessions_;  // few open at once: a vector keeps opening order
};

}  // namespace vm::sessiondesk
