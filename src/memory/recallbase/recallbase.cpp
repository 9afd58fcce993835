// LocalRecallbase: construction, the record-file foundation, the activity
// log writer, the per-agent histories and the record lookups all kinds share.
#include "memory/recallbase/recallbase.hpp"

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/fork_guard.hpp"
#include "base/json_access.hpp"
#include "memory/blobvault/names.hpp"
#include "memory/recallbase/record_queries.hpp"

namespace vm::recallbase {

void check_agent_id(std::string_view agent_id) {
  // The id names the agent's refs in the history; its safe form names the
  // agent's folder, and an empty one would name the folder of all agents.
  if (agent_id.empty() || !blobvault::is_valid_ref_name(agent_id))
    throw_value("Invalid agent id: " + py_repr_text(agent_id));
}

namespace {

// A data type becomes a file name inside the agent's folder.
void check_data_type(std::string_view data_type) {
  if (data_type.find('/') != std::string_view::npos || data_type.find('\0') != std::string_view::npos)
    throw_value("Invalid data type: " + py_repr_text(data_type));
}

}  // namespace

LocalRecallbase::LocalRecallbase(std::string_view root_path, bool enable_vectors,
                                 std::shared_ptr<VectorServicesPort> services)
    : files_(py_path_absolute(root_path)), enable_vectors_(enable_vectors), services_(std::move(services)) {
  ensure_dirs();
  load_config();
  auto first = new_history();
  last_dag_ = first->dag;
  histories_.emplace("default", std::move(first));
}

std::shared_ptr<LocalRecallbase::AgentHistory> LocalRecallbase::new_history() const {
  auto h = std::make_shared<AgentHistory>();
  h->dag = std::make_shared<blobvault::MemoryDAG>(path_join(files_.root(), ".zonvik"), files_.root());
  return h;
}

void LocalRecallbase::load_config() {
  config_ = files_.load_or_create_config([] {
    Json config = Json::object();
    config["version"] = "1.0.0";
    config["created_at"] = now_iso();
    config["default_agent"] = "default";
    return config;
  });
}

std::shared_ptr<blobvault::MemoryDAG> LocalRecallbase::dag() const {
  std::lock_guard g(histories_mutex_);
  return last_dag_;
}

std::string LocalRecallbase::get_agent_path(const std::string& agent_id) const {
  check_agent_id(agent_id);
  return files_.agent_path(agent_id);
}

void LocalRecallbase::ensure_agent(const std::string& agent_id) {
  check_agent_id(agent_id);
  files_.ensure_agent(agent_id);
}

store::HeldFolder LocalRecallbase::hold_agent(const std::string& agent_id, int64_t newest, Json& memories) {
  check_agent_id(agent_id);
  RecordFiles::AgentLock lock(files_, agent_id);
  store::HeldFolder folder = lock.hold();
  if (newest > 0) memories = list_newest_first(lock.load("memories").records(), "memory_type", std::nullopt, 0, newest);
  return folder;
}

bool LocalRecallbase::holds_agent(const std::string& agent_id, const store::HeldFolder& folder) {
  check_agent_id(agent_id);
  if (!folder.held()) return true;
  RecordFiles::AgentLock lock(files_, agent_id, folder);
  return lock.held();
}

Json LocalRecallbase::load_agent_data(const std::string& agent_id, const std::string& data_type) {
  check_agent_id(agent_id);
  check_data_type(data_type);
  RecordFiles::AgentLock lock(files_, agent_id);
  Json out = Json::array();
  for (const Json& r : lock.load(data_type).records()) out.push_back(r);
  return out;
}

void LocalRecallbase::save_agent_data(const std::string& agent_id, const std::string& data_type, const Json& data) {
  check_agent_id(agent_id);
  check_data_type(data_type);
  const Json& list = as_list(data);
  std::vector<Json> records(list.begin(), list.end());
  RecordFiles::AgentLock lock(files_, agent_id);
  // The whole content is replaced: a file that failed to load is kept aside.
  lock.replace(data_type).assign(std::move(records));
  lock.save(data_type);
}

void LocalRecallbase::log_activity(const std::string& agent_id, const std::string& log_type, const std::string& action,
                                   const std::string& resource_type, const std::string& resource_id,
                                   const std::string& actor_type, const std::string& actor_id, const Json& details,
                                   const store::HeldFolder& into) {
  check_agent_id(agent_id);
  append_log(agent_id, log_type, action, resource_type, resource_id, actor_type, actor_id, details, into);
}

void LocalRecallbase::append_log(const std::string& agent_id, const std::string& log_type, const std::string& action,
                                 const std::string& resource_type, const std::string& resource_id,
                                 const std::string& actor_type, const std::string& actor_id, const Json& details,
                                 const store::HeldFolder& folder) {
  Json entry = Json::object();
  entry["id"] = uuid4();
  entry["agent_id"] = agent_id;
  entry["log_type"] = log_type;
  entry["action"] = action;
  entry["resource_type"] = resource_type;
  entry["resource_id"] = resource_id;
  entry["actor_type"] = actor_type;
  entry["actor_id"] = actor_id;
  entry["details"] = details.is_object() && !details.empty() ? details : Json::object();
  entry["created_at"] = now_iso();
  RecordFiles::AgentLock lock(files_, agent_id, folder);
  if (!lock.held()) return;
  // A log that fails to load is kept aside and a fresh one begun, as a whole
  // replacement does: the operation being logged has stored its record by
  // now, and failing it here would have a caller who retries store it twice.
  RecordList& logs = lock.replace("logs");
  logs.append(std::move(entry));
  logs.keep_last(1000);
  lock.save("logs");
}

void LocalRecallbase::log_stored_change(const std::string& agent_id, const store::HeldFolder& folder,
                                        const char* action, const char* resource_type, const std::string& resource_id,
                                        const char* actor_type) {
  try {
    append_log(agent_id, "mutation", action, resource_type, resource_id, actor_type, agent_id, nullptr, folder);
  } catch (const std::exception& e) {
    tell_failure({"[Recallbase] Failed to log activity for ", resource_id}, e);
  }
}

// ---- history ----

LocalRecallbase::HistoryStep LocalRecallbase::history(const std::string& agent_id) {
  std::shared_ptr<AgentHistory> h;
  {
    std::lock_guard g(histories_mutex_);
    auto it = histories_.find(agent_id);
    // Built whole before it enters the map: a build that fails (no
    // descriptor, an I/O error, no memory) leaves no entry behind, and the
    // next call builds it again.
    if (it == histories_.end()) it = histories_.emplace(agent_id, new_history()).first;
    h = it->second;
    last_dag_ = h->dag;
  }
  // The map keeps every AgentHistory for the store's lifetime.
  HistoryStep step{std::unique_lock(h->mutex), *h->dag};
  step.dag.set_agent(agent_id);
  return step;
}

Json LocalRecallbase::commit_staged(const std::string& agent_id, const std::string& message,
                                    const std::function<void(const std::string&)>& before_move,
                                    const std::function<void()>& after_move, const BeforeStore<Json>& before_store) {
  const auto nothing_staged = [&] {
    if (before_store) before_store(nullptr);
    return Json();
  };
  // The history moves the head under its own refs lock, so a commit of
  // another process is never lost; the agent's record files are not touched.
  HistoryStep step = history(agent_id);
  if (step.dag.index().empty()) return nothing_staged();
  try {
    // The answer is made when the commit's id is handed over, before the
    // head moves: nothing after the move allocates.
    return answered_as<Json, std::string>(before_store, [&](const BeforeStore<std::string>& hook) {
      step.dag.commit(message, std::nullopt, before_move, after_move, hook);
    });
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::NothingToCommit) throw;
    return nothing_staged();
  }
}

Json LocalRecallbase::commit_state(const std::string& agent_id, const std::string& message,
                                   const BeforeStore<Json>& before_store) {
  check_agent_id(agent_id);
  return commit_staged(agent_id, message, {}, {}, before_store);
}

Json LocalRecallbase::get_history(const std::string& agent_id, int64_t limit) {
  check_agent_id(agent_id);
  HistoryStep step = history(agent_id);
  return step.dag.log(limit);
}

Json LocalRecallbase::rollback(const std::string& agent_id, const std::string& commit_sha,
                               const BeforeStore<Json>& before_store) {
  check_agent_id(agent_id);
  HistoryStep step = history(agent_id);
  return step.dag.checkout(commit_sha, before_store);
}

// ---- lookups shared by the record kinds ----

Json LocalRecallbase::get_by_id(const std::string& agent_id, const char* data_type, const std::string& id) {
  check_agent_id(agent_id);
  RecordFiles::AgentLock lock(files_, agent_id);
  return find_by_id_prefix(lock.load(data_type).records(), id);
}

bool LocalRecallbase::delete_by_id(const std::string& agent_id, const char* data_type, const std::string& id,
                                   store::HeldFolder* folder) {
  check_agent_id(agent_id);
  RecordFiles::AgentLock lock(files_, agent_id);
  RecordList& list = lock.edit(data_type);
  const auto at = find_exact_id(list.records(), id);
  if (!at) return false;
  if (folder) *folder = lock.hold();
  list.erase(*at);
  lock.save(data_type);
  return true;
}

int64_t LocalRecallbase::count_by(const std::string& agent_id, const char* data_type, const char* key,
                                  const std::optional<std::string>& filter) {
  check_agent_id(agent_id);
  RecordFiles::AgentLock lock(files_, agent_id);
  return count_matching(lock.load(data_type).records(), key, filter);
}

Json LocalRecallbase::list_by(const std::string& agent_id, const char* data_type, const char* key,
                              const std::optional<std::string>& filter, std::optional<int64_t> start, int64_t stop) {
  check_agent_id(agent_id);
  RecordFiles::AgentLock lock(files_, agent_id);
  return list_newest_first(lock.load(data_type).records(), key, filter, start, stop);
}

store::HeldFolder LocalRecallbase::append_record(const std::string& agent_id, const char* data_type, Json record) {
  RecordFiles::AgentLock lock(files_, agent_id);
  store::HeldFolder folder = lock.hold();
  lock.edit(data_type).append(std::move(record));
  lock.save(data_type);
  return folder;
}

}  // namespace vm::recallbase
