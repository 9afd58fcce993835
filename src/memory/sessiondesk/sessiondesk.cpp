/*
 * Implements the session and memory-access calls over one RecallPort store, with a LocalFolderview
 * built on that same store. Open sessions live in sessions_, which is locked only around reads and
 * changes of that vector, so store calls run without the lock. Writing calls finish their whole
 * answer and pass it to before_store before anything is stored, either directly or through the
 * store's callback, so a hook that raises leaves the store and the sessions as they were. Read
 * calls query the store and reshape the results into maps whose "status" is "OK"; search_memory
 * also records the query on the agent's open session.
 */
#include "memory/sessiondesk/sessiondesk.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/json_numbers.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"
#include "memory/record_access.hpp"
#include "memory/sessiondesk/phrases.hpp"

namespace vm::sessiondesk {
namespace {

using memory::field;
using memory::head;

// The most queries a session keeps in recent_queries; search_memory drops the oldest ones beyond
// this.
constexpr size_t kRecentQueries = 10;

// Base of every successful answer: a map holding only "status": "OK", to which callers add fields.
Json ok() {
  Json m = Json::object();
  m["status"] = "OK";
  return m;
}

// value.lower() of a text read from a record.
std::string lowered(const Json& v) { return py_lower(text_for_method(v, "lower")); }

// Key points pass through only as a non-empty array; a missing value, a non-array or an empty
// array becomes [].
Json key_points_or_empty(const std::optional<Json>& key_points) {
  if (key_points && key_points->is_array() && !key_points->empty()) return *key_points;
  return Json::array();
}

// Python's a < b for two counts of the agent statistics.
bool less_than(const Json& a, const Json& b) {
  // Anything that is not a number raises through throw_unorderable instead of being compared.
  if (!is_py_number(a) || !is_py_number(b)) throw_unorderable(a, b);
  return py_number_compare(a, b) < 0;
}

// A plain substring test, so a phrase also matches inside a longer word. Callers pass text they
// have already lowered.
bool contains_any(const std::string& text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

}  // namespace

// fs_ is built from store_ after the argument has been moved into it. store_ is declared before
// fs_, so it is initialized first; reordering the members would hand fs_ an empty pointer.
Sessiondesk::Sessiondesk(std::shared_ptr<RecallPort> store)
    : store_(std::move(store)), fs_(std::make_shared<folderview::LocalFolderview>(store_)) {}

// Copies the vector under the lock, so the caller reads its copy without holding the mutex.
std::vector<SessionContext> Sessiondesk::sessions() const {
  std::lock_guard g(sessions_mutex_);
  return sessions_;
}

// ---- Sessions ----

Json Sessiondesk::session_start(const std::string& agent_id, bool auto_pull_context,
                                const BeforeStore<Json>& before_store) {
  SessionContext session;
  session.agent_id = agent_id;
  session.session_id = uuid4();
  session.started_at = now_iso();
  session.last_activity = now_iso();
  // Copied out because session is moved into sessions_ below, and the log entry after that still
  // needs the id.
  const std::string session_id = session.session_id;
  // Makes the agent's folder, as every read of it does, and reads its
  // newest memories there, holding that folder for the session's writes.
  Json newest = store_->open_agent(agent_id, auto_pull_context ? 10 : 0, session.folder);
  // Kept for the same reason: the log entry after the move is written into this folder.
  const store::HeldFolder folder = session.folder;
  int64_t loaded = 0;
  if (auto_pull_context) {
    // At most 5 of the up to 10 newest records are kept. For example, an agent with 3 memories
    // gets context_loaded 3. Without auto_pull_context, open_agent is asked for 0, and
    // working_memory stays an empty array.
    session.working_memory = head(newest, 5);
    loaded = static_cast<int64_t>(session.working_memory.size());
  }
  Json out = ok();
  out["session_id"] = session_id;
  out["agent_id"] = agent_id;
  out["context_loaded"] = loaded;
  out["message"] = "Session started for agent " + agent_id;
  // The answer is whole before the session opens and its start is logged:
  // a call that raises leaves the session open before as it was.
  if (before_store) before_store(out);
  {
    // A session already open for the agent is replaced without a trace, in
    // its place (as a map entry keeps its place when reassigned).
    std::lock_guard g(sessions_mutex_);
    // Keeps at most one session per agent by matching on agent_id.
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const SessionContext& s) { return s.agent_id == agent_id; });
    if (it != sessions_.end()) *it = std::move(session);
    else sessions_.push_back(std::move(session));
  }
  // Into the folder read above or nowhere: an agent deleted since stays
  // deleted, and one made again gets no entry of this session. The session
  // is open by now: an entry that cannot be written is told, as every
  // activity-log entry after a stored change is, never raised.
  try {
    store_->log_activity_into(folder, agent_id, "access", "session_start", "session", session_id, "system", "system");
  } catch (const std::exception& e) {
    // The failure is reported and the started session is still returned as OK.
    tell_failure({"[Recallbase] Failed to log activity for ", session_id}, e);
  }
  return out;
}

// With no open session for the agent, this still answers OK, with checkpoint_created false, and
// changes nothing.
Json Sessiondesk::session_end(const std::string& agent_id, const std::optional<std::string>& conversation_summary,
                              const std::optional<Json>& key_points, const BeforeStore<Json>& before_store) {
  std::optional<std::string> session_id;
  store::HeldFolder folder;
  {
    std::lock_guard g(sessions_mutex_);
    // There is no break: should several sessions match, the last one wins. session_start keeps at
    // most one per agent.
    for (const auto& s : sessions_) {
      if (s.agent_id != agent_id) continue;
      session_id = s.session_id;
      folder = s.folder;
    }
  }
  // A summary counts only when it is non-empty, and key points only as a non-empty array.
  const bool has_summary = conversation_summary && !conversation_summary->empty();
  const bool has_points = key_points && key_points->is_array() && !key_points->empty();
  // A session whose agent was deleted since it opened keeps no checkpoint:
  // it would bring the agent back, or give one made again meanwhile a
  // session it never had. The checkpoint goes into the session's folder
  // only, so a delete that comes after this check takes it along.
  const bool create = session_id && (has_summary || has_points) && store_->holds_agent(agent_id, folder);
  Json out = ok();
  out["message"] = "Session ended for agent " + agent_id;
  out["checkpoint_created"] = create;
  // The answer is whole before the checkpoint is stored and the session
  // closed: a call that raises leaves both as they were.
  if (before_store) before_store(out);
  if (create) {
    Json metadata = Json::object();
    metadata["key_points"] = key_points_or_empty(key_points);
    metadata["session_id"] = *session_id;
    // The name is "Session_" followed by the local date and time to the second. The content is
    // empty when only key points were given.
    store_->create_checkpoint_into(folder, agent_id, "Session_" + strftime_local("%Y%m%d_%H%M%S", wall_now()),
                                   "session", has_summary ? *conversation_summary : "", metadata);
  }
  // The session is erased only after the checkpoint has been stored, so a checkpoint that raises
  // leaves the session open. The lock is taken again here because it was released for the store
  // calls.
  if (session_id) {
    std::lock_guard g(sessions_mutex_);
    std::erase_if(sessions_, [&](const SessionContext& s) { return s.agent_id == agent_id; });
  }
  return out;
}

// Needs no open session. The store calls the lambda with the new id, and the answer is built and
// handed to before_store there. Names carry only the time of day, so two checkpoints in the same
// second share a name.
Json Sessiondesk::conversation_checkpoint(const std::string& agent_id, const std::string& conversation_summary,
                                          const std::optional<Json>& key_points, const BeforeStore<Json>& before_store) {
  Json metadata = Json::object();
  metadata["key_points"] = key_points_or_empty(key_points);
  Json out;
  store_->store_checkpoint(agent_id, "Checkpoint_" + strftime_local("%H%M%S", wall_now()), "session",
                           conversation_summary, metadata, [&](const Json& id) {
                             out = ok();
                             out["checkpoint_id"] = id;
                             if (before_store) before_store(out);
                           });
  return out;
}

// ---- Memory access ----

Json Sessiondesk::add_memory(const std::string& agent_id, const Json& memories, const BeforeStore<Json>& before_store) {
  // The facts are stored as one batch: a call that raises has stored none,
  // so a retry never stores the first ones twice.
  std::vector<memory::NewMemory> batch;
  for (const Json& item : as_list(memories)) {
    memory::NewMemory m;
    m.agent_id = agent_id;
    // The same text fills both content and lossless_restatement. A missing key gives "", and the
    // other fields fall back to their defaults, such as importance 0.5.
    m.content = get_or(item, "lossless_restatement", "");
    m.lossless_restatement = m.content;
    m.memory_type = get_or(item, "memory_type", "semantic");
    m.keywords = get_or(item, "keywords", Json::array());
    m.persons = get_or(item, "persons", Json::array());
    m.entities = get_or(item, "entities", Json::array());
    m.topic = get_or(item, "topic", "");
    m.importance = get_or(item, "importance", 0.5);
    m.metadata = get_or(item, "metadata", Json::object());
    batch.push_back(std::move(m));
  }
  Json out;
  // The store calls this with the new ids before storing, so count is the number of ids returned.
  const auto answer = [&](const Json& ids) {
    out = ok();
    out["entry_ids"] = ids;
    out["count"] = ids.size();
    if (before_store) before_store(out);
  };
  // Empty input skips the store entirely: the answer has entry_ids [] and count 0, and
  // before_store still sees it.
  if (batch.empty()) answer(Json::array());
  else store_->add_memories(batch, answer);
  return out;
}

Json Sessiondesk::search_memory(const std::string& agent_id, const std::string& query, int64_t top_k) {
  Json results = store_->search_memory(agent_id, query, top_k);
  const int64_t count = py_len(results);
  {
    std::lock_guard g(sessions_mutex_);
    for (auto& s : sessions_) {
      if (s.agent_id != agent_id) continue;
      s.recent_queries.push_back(query);
      // Trims from the front. With an 11th query, the oldest one is erased and the last 10 are
      // kept in order.
      if (s.recent_queries.size() > kRecentQueries)
        s.recent_queries.erase(s.recent_queries.begin(),
                               s.recent_queries.end() - static_cast<std::ptrdiff_t>(kRecentQueries));
      // Only the agent's open session is touched; with no session, the query is not recorded
      // anywhere.
      s.last_activity = now_iso();
    }
  }
  Json out = ok();
  out["results"] = std::move(results);
  out["count"] = count;
  out["query"] = query;
  return out;
}

Json Sessiondesk::get_context_answer(const std::string& agent_id, const std::string& question) {
  // At most 10 hits feed the answer.
  Json hits = store_->search_memory(agent_id, question, 10);
  Json context = Json::array(), sources = Json::array();
  for (const Json& hit : as_list(hits)) {
    Json text = get_or(hit, "lossless_restatement", nullptr);
    // Falls back to content when lossless_restatement is missing or falsy. Texts that are still
    // falsy are left out, so context can be shorter than sources.
    if (!py_truthy(text)) text = get_or(hit, "content", "");
    if (py_truthy(text)) context.push_back(std::move(text));
  }
  // Every hit gives a source, and each hit must carry an "id" key, or require_key raises.
  for (const Json& hit : hits) {
    Json source = Json::object();
    source["id"] = require_key(hit, "id");
    // The source shows at most the first 100 units of content.
    source["content"] = head(get_or(hit, "content", ""), 100);
    sources.push_back(std::move(source));
  }
  Json out = ok();
  out["context"] = std::move(context);
  out["sources"] = std::move(sources);
  // Counts hits, not context entries.
  out["source_count"] = hits.size();
  return out;
}

// Filters over all of the agent's memories, then takes the page, so every
// page and the total reflect the whole list.
Json Sessiondesk::list_memories(const std::string& agent_id, int64_t limit, int64_t offset,
                                const std::optional<std::string>& filter_topic,
                                const std::optional<std::string>& filter_person) {
  // An empty filter string counts as no filter.
  const bool by_topic = filter_topic && !filter_topic->empty();
  const bool by_person = filter_person && !filter_person->empty();
  Json page, total;
  // Without filters, the store pages and counts by itself.
  if (!by_topic && !by_person) {
    page = store_->list_memories(agent_id, std::nullopt, limit, offset);
    total = store_->count_memories(agent_id, std::nullopt);
  } else {
    const std::string topic = by_topic ? py_lower(*filter_topic) : "";
    const std::string person = by_person ? py_lower(*filter_person) : "";
    Json kept = Json::array();
    // With a filter, every memory is loaded and filtered here, so total is the count of matches.
    Json all = store_->list_memories(agent_id, std::nullopt, memory::kWholeList);
    for (const Json& m : as_list(all)) {
      // A case-insensitive substring test: the filter "proj" keeps a topic of "Project X".
      if (by_topic && lowered(get_or(m, "topic", "")).find(topic) == std::string::npos) continue;
      // Matches against the text form of the whole persons list, so "ann" keeps ["Joanna"].
      if (by_person && py_lower(py_str(get_or(m, "persons", Json::array()))).find(person) == std::string::npos)
        continue;
      kept.push_back(m);
    }
    total = kept.size();
    // sat_add keeps offset+limit from overflowing. For example, with 25 matches, offset 20 and
    // limit 10, the page is items 20 to 24 and total is 25.
    auto [b, e] = py_slice(kept.size(), offset, sat_add(offset, limit));
    page = Json::array();
    for (size_t i = b; i < e; ++i) page.push_back(std::move(kept[i]));
  }
  Json out = ok();
  out["memories"] = std::move(page);
  out["total"] = std::move(total);
  out["offset"] = offset;
  out["limit"] = limit;
  return out;
}

Json Sessiondesk::memory_summary(const std::string& agent_id, const std::optional<std::string>& focus_topic,
                                 const std::string& summary_length) {
  // Only the first 100 records the store lists are summarized.
  Json records = store_->list_memories(agent_id, std::nullopt, 100);
  const bool focused = focus_topic && !focus_topic->empty();
  const std::string focus = focused ? py_lower(*focus_topic) : "";

  struct Group {
    Json topic;
    std::vector<Json> texts;
  };
  std::vector<Group> groups;
  int64_t total = 0;
  for (const Json& m : as_list(records)) {
    // Focus is matched against the text of the whole record, so a hit in any field keeps it.
    if (focused && py_lower(py_str(m)).find(focus) == std::string::npos) continue;
    ++total;
    const Json* t = field(m, "topic");
    // A record without a topic key is grouped under "general".
    Json topic = t ? *t : Json("general");
    Json text = get_or(m, "lossless_restatement", nullptr);
    if (!py_truthy(text)) text = get_or(m, "content", "");
    // Groups keep the order in which their topic first appears; topics are compared with py_equal
    // by a linear search.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return py_equal(x.topic, topic); });
    if (g == groups.end()) {
      groups.push_back({std::move(topic), {}});
      g = groups.end() - 1;
    }
    g->texts.push_back(std::move(text));
  }

  // Samples are added only for "medium" or "detailed"; any other length, such as "short", gives
  // counts only.
  const bool samples = summary_length == "medium" || summary_length == "detailed";
  std::string summary;
  Json topics = Json::array();
  for (const auto& g : groups) {
    if (&g != &groups.front()) summary += '\n';
    // One line per topic, for example "**work**: 4 memories".
    summary += "**" + py_str(g.topic) + "**: " + std::to_string(g.texts.size()) + " memories";
    if (samples)
      for (size_t i = 0; i < g.texts.size() && i < 3; ++i) summary += "\n  - " + py_str(head(g.texts[i], 100)) + "...";
    topics.push_back(g.topic);
  }
  Json out = ok();
  out["summary"] = std::move(summary);
  out["topics"] = std::move(topics);
  // Counts only records that passed the focus filter, not the records listed.
  out["total_memories"] = total;
  return out;
}

// ---- Automatic remembering ----

Json Sessiondesk::auto_remember(const std::string& agent_id, const std::string& user_message,
                                const BeforeStore<Json>& before_store) {
  const std::string lower = py_lower(user_message);
  Json facts = Json::array();
  auto fact = [&](const char* topic, std::initializer_list<const char*> keywords, const char* type) {
    Json f = Json::object();
    f["lossless_restatement"] = user_message;
    f["topic"] = topic;
    Json kw = Json::array();
    for (const char* k : keywords) kw.push_back(k);
    f["keywords"] = std::move(kw);
    f["memory_type"] = type;
    facts.push_back(std::move(f));
  };
  // Each rule that matches adds its own fact, so one message can give several facts, each holding
  // the whole message.
  if (contains_any(lower, phrases::kIdentityRule)) fact("personal", {"name", "identity"}, "semantic");
  if (contains_any(lower, phrases::kPreferenceTriggers))
    fact("preferences", {"preference", "like", "preference"}, "semantic");
  if (contains_any(lower, phrases::kWorkTriggers)) fact("work", {"project", "work", "development"}, "semantic");
  if (contains_any(lower, phrases::kDateTriggers)) fact("dates", {"date", "event", "schedule"}, "episodic");
  // The fallback fact is made only when no rule matched and the message is longer than 50 code
  // points.
  if (facts.empty() && cp_len(user_message) > 50) fact("conversation", {}, "episodic");

  const bool stored = !facts.empty();
  Json out = ok();
  out["extracted_facts"] = facts.size();
  out["facts"] = facts;
  out["stored"] = stored;
  // The facts go as one batch, after the answer is whole.
  const auto answer = [&](const Json&) {
    if (before_store) before_store(out);
  };
  // add_memory's own answer is discarded; the caller gets out.
  if (stored) add_memory(agent_id, facts, answer);
  else answer(out);
  return out;
}

Json Sessiondesk::should_remember(const std::string& message) {
  const std::string lower = py_lower(message);
  Json recommendations = Json::array();
  for (const auto& kind : phrases::kRememberKinds) {
    if (!contains_any(lower, kind.words)) continue;
    Json r = Json::object();
    r["type"] = kind.type;
    r["reason"] = kind.reason;
    recommendations.push_back(std::move(r));
  }
  const double n = static_cast<double>(recommendations.size());
  Json out = Json::object();
  out["should_remember"] = !recommendations.empty();
  out["recommendations"] = std::move(recommendations);
  // Starts at 0.1 and adds 0.3 per matching kind, capped at 1.0. No kind gives 0.1, one about 0.4,
  // two about 0.7, and four or more the cap.
  out["confidence"] = std::min(n * 0.3 + 0.1, 1.0);
  return out;
}

// ---- Checks, hints, overview ----

Json Sessiondesk::pre_response_check(const std::string& user_message) {
  const std::string lower = py_lower(user_message);
  Json reminders = Json::array();
  if (contains_any(lower, phrases::kRecallQuestionWords))
    reminders.push_back("Check memory before answering - user might be asking about stored info");
  if (contains_any(lower, phrases::kCorrectionWords))
    reminders.push_back("User might be correcting previous information - update memory if needed");
  Json out = ok();
  out["reminders"] = std::move(reminders);
  // Always true, whatever the message holds.
  out["check_memory"] = true;
  // The length is counted in code points, not bytes.
  out["user_message_length"] = cp_len(user_message);
  return out;
}

Json Sessiondesk::am_i_missing_something(const std::string& about_to_say, const std::optional<std::string>& agent_id) {
  Json warnings = Json::array();
  // Looks for '?' in the raw text.
  if (about_to_say.find('?') != std::string::npos)
    warnings.push_back("You're about to ask a question - did you check memory first?");
  if (agent_id && !agent_id->empty()) {
    // Searches memory only when a non-empty agent id is given, asking for the top 3 hits.
    const int64_t n = py_len(store_->search_memory(*agent_id, about_to_say, 3));
    if (n > 0)
      warnings.push_back("Found " + std::to_string(n) + " potentially relevant memories - consider referencing them");
  }
  Json out = ok();
  const bool has_issues = !warnings.empty();
  out["warnings"] = std::move(warnings);
  out["has_issues"] = has_issues;
  return out;
}

Json Sessiondesk::get_memory_hints(const std::string& agent_id) {
  Json stats = store_->get_agent_stats(agent_id);
  // The stats must hold memories.total, memories.semantic, memories.episodic and checkpoints;
  // require_key raises for any that is missing.
  const Json& memories = require_key(stats, "memories");
  Json suggestions = Json::array();
  if (py_equal(require_key(memories, "total"), 0))
    suggestions.push_back("No memories stored yet - start by remembering user preferences");
  // Suggests extraction when there are fewer semantic than episodic memories, for example 2
  // against 5.
  if (less_than(require_key(memories, "semantic"), require_key(memories, "episodic")))
    suggestions.push_back("Consider extracting semantic facts from episodic memories");
  if (py_equal(require_key(stats, "checkpoints"), 0))
    suggestions.push_back("Create checkpoints to track conversation milestones");
  Json out = ok();
  out["suggestions"] = std::move(suggestions);
  out["stats"] = std::move(stats);
  return out;
}

Json Sessiondesk::what_do_i_know(const std::string& agent_id) {
  // Works over at most 50 listed memories.
  Json memories = store_->list_memories(agent_id, std::nullopt, 50);
  Json persons = Json::array(), topics = Json::array(), recent = Json::array();
  // Linear, py_equal-based de-duplication that keeps the order of first sight.
  auto add_distinct = [](Json& set, const Json& v) {
    for (const Json& x : set)
      if (py_equal(x, v)) return;
    set.push_back(v);
  };
  size_t index = 0;
  for (const Json& m : as_list(memories)) {
    // A record that is not a map raises instead of being skipped.
    if (!m.is_object()) throw_no_attribute(m, "get");
    const Json* p = field(m, "persons");
    if (p)
      for (const Json& name : as_list(*p)) add_distinct(persons, name);
    const Json* t = field(m, "topic");
    if (t && py_truthy(*t)) add_distinct(topics, *t);
    // The first 5 records give recent_context: lossless_restatement when the key is present,
    // otherwise content, cut to 100 units.
    if (index++ < 5) {
      const Json* r = field(m, "lossless_restatement");
      recent.push_back(head(r ? *r : get_or(m, "content", ""), 100));
    }
  }
  Json out = ok();
  out["total_memories"] = py_len(memories);
  out["known_persons"] = std::move(persons);
  out["topics"] = std::move(topics);
  out["recent_context"] = std::move(recent);
  return out;
}

// ---- Pass-throughs ----

Json Sessiondesk::get_agent_stats(const std::string& agent_id) {
  // The store's stats must be a map, checked under this call's name.
  return gate_map_result(store_->get_agent_stats(agent_id), "get_agent_stats");
}

Json Sessiondesk::list_dir(const std::string& agent_id, const std::string& path) {
  Json nodes = fs_->list_dir(agent_id, path);
  Json out = ok();
  // Read before nodes is moved into the answer.
  const size_t count = nodes.size();
  out["path"] = path;
  out["nodes"] = std::move(nodes);
  out["count"] = count;
  return out;
}

Json Sessiondesk::read_file(const std::string& agent_id, const std::string& path) {
  Json content = fs_->read_file(agent_id, path);
  // A result that is not a map, or an empty one, becomes an ERROR answer instead of raising.
  if (!content.is_object() || content.empty()) {
    Json err = Json::object();
    err["status"] = "ERROR";
    err["error"] = "File not found";
    return err;
  }
  Json out = ok();
  out["path"] = path;
  // The file's keys are copied over the answer, so a "path" or "status" key in the content
  // replaces the one set above.
  for (auto& [k, v] : content.items()) out[k] = std::move(v);
  return out;
}

Json Sessiondesk::get_folder_stats(const std::string& agent_id) {
  return gate_map_result(fs_->get_stats(agent_id), "get_folder_stats");
}

Json Sessiondesk::export_memories(const std::string& agent_id) {
  return gate_map_result(store_->export_memories(agent_id), "export_memories");
}

Json Sessiondesk::import_memories(const std::string& agent_id, const Json& export_data, const std::string& merge_mode) {
  return gate_map_result(store_->import_memories(agent_id, export_data, merge_mode), "import_memories");
}

}  // namespace vm::sessiondesk
