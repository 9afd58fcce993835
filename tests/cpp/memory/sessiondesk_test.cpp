// The session desk over an in-memory store: sessions, automatic remembering,
// checks, pages, summaries and the pass-throughs.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "memory/fake_recall.hpp"
#include "memory/sessiondesk/sessiondesk.hpp"

namespace {

using vm::Json;
using vm::sessiondesk::Sessiondesk;
using vmtest::FakeRecall;

// Each test gets a new fake store shared with the desk. Tests read back what the desk did through
// the fake's agents, calls, added_memories and stats_answer.
class SessiondeskTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRecall> store = std::make_shared<FakeRecall>();
  Sessiondesk desk{store};

  // Adds n memories with contents "memory 0" to "memory n-1" in that order. Later checks on
  // "memory 11" and "memory 39" rely on this numbering.
  void add(const std::string& agent, int n, const std::string& type = "episodic") {
    for (int i = 0; i < n; ++i) {
      vm::memory::NewMemory m;
      m.agent_id = agent;
      m.content = "memory " + std::to_string(i);
      m.memory_type = type;
      store->add_memory(m);
    }
  }
  const Json& checkpoints(const std::string& agent) { return store->agents[agent].checkpoints; }
};

TEST_F(SessiondeskTest, SessionStartLoadsTheFiveNewest) {
  add("a", 12);
  // Clears the calls from add so the check below sees only what session_start called.
  store->calls.clear();
  Json r = desk.session_start("a", true);
  EXPECT_EQ(r["status"], "OK");
  EXPECT_EQ(r["agent_id"], "a");
  // Twelve memories are stored, but only five are loaded into working memory.
  EXPECT_EQ(r["context_loaded"], 5);
  EXPECT_EQ(r["message"], "Session started for agent a");
  // Only the length is checked: 36 characters, the length of a hyphenated UUID in text form.
  EXPECT_EQ(r["session_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(store->calls, (std::vector<std::string>{"ensure_agent", "list_memories", "log_activity"}));
  auto sessions = desk.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].working_memory.size(), 5u);
  // Newest first: memory 11 was the last of the twelve added.
  EXPECT_EQ(sessions[0].working_memory[0]["content"], "memory 11");
  const Json& log = store->agents["a"].logs.back();
  EXPECT_EQ(log["log_type"], "access");
  EXPECT_EQ(log["action"], "session_start");
  EXPECT_EQ(log["resource_id"], r["session_id"]);
  EXPECT_EQ(log["actor_type"], "system");

  EXPECT_EQ(desk.session_start("new", true)["context_loaded"], 0);
  // With the second argument false, nothing is loaded even though agent a has twelve memories.
  EXPECT_EQ(desk.session_start("b", false)["context_loaded"], 0);
}

TEST_F(SessiondeskTest, SessionEndMakesACheckpointOnlyWithSomethingToKeep) {
  // No session open: nothing is made even with a summary.
  EXPECT_EQ(desk.session_end("a", "summary", std::nullopt)["checkpoint_created"], false);

  desk.session_start("a", true);
  // The checkpoint's session_id below is this second session's id, so the later of the two
  // sessions is the one ended.
  std::string second = desk.session_start("a", true)["session_id"];
  Json r = desk.session_end("a", "We talked", std::nullopt);
  EXPECT_EQ(vm::json_dumps(r),
            "{\"status\": \"OK\", \"message\": \"Session ended for agent a\", \"checkpoint_created\": true}");
  ASSERT_EQ(checkpoints("a").size(), 1u);
  const Json& cp = checkpoints("a")[0];
  EXPECT_EQ(cp["checkpoint_type"], "session");
  EXPECT_EQ(cp["description"], "We talked");
  EXPECT_EQ(cp["name"].get<std::string>().rfind("Session_", 0), 0u);
  // 23 characters: the 8-character "Session_" prefix and 15 more.
  EXPECT_EQ(cp["name"].get<std::string>().size(), 23u);
  EXPECT_EQ(vm::json_dumps(cp["metadata"]), "{\"key_points\": [], \"session_id\": \"" + second + "\"}");
  // One end leaves no session open for the agent, though two were started.
  EXPECT_TRUE(desk.sessions().empty());

  // With no summary (absent or empty) and no key points, no checkpoint is made, but the session is
  // still closed.
  for (const std::optional<std::string>& summary : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    desk.session_start("a", false);
    EXPECT_EQ(desk.session_end("a", summary, Json::array())["checkpoint_created"], false);
    EXPECT_TRUE(desk.sessions().empty());
  }
  desk.session_start("a", false);
  // An empty summary with one key point is enough to make a checkpoint, and its description stays
  // empty.
  EXPECT_EQ(desk.session_end("a", "", Json::array({"point"}))["checkpoint_created"], true);
  EXPECT_EQ(checkpoints("a").back()["description"], "");
  EXPECT_EQ(checkpoints("a").back()["metadata"]["key_points"], Json::array({"point"}));

  // A checkpoint needs no open session. With no key points given, its metadata holds only an empty
  // key_points list and no session_id.
  Json c = desk.conversation_checkpoint("b", "", std::nullopt);
  EXPECT_EQ(c["checkpoint_id"], checkpoints("b")[0]["id"]);
  EXPECT_EQ(vm::json_dumps(checkpoints("b")[0]["metadata"]), "{\"key_points\": []}");
  // Compares only length with the 17-character sample name.
  EXPECT_EQ(checkpoints("b")[0]["name"].get<std::string>().size(), std::string("Checkpoint_142501").size());
}

TEST_F(SessiondeskTest, AutoRememberRules) {
  const std::string fifty(50, 'z');
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"My name is Ana and I love hiking", {"personal", "preferences"}},
      {"MY NAME IS ANA", {"personal"}},
      {"Hello, I am", {}},
      {"I\u2019m Ana", {}},
      {"What a disappointment", {"dates"}},
      {"We are rebuilding it", {"work"}},
      {"Whatever you say", {}},
      {fifty, {}},
      {fifty + "z", {"conversation"}},
      {fifty + " birthday", {"dates"}},
  };
  // Per message: the listed topics, in order, and one stored memory per fact. The fifty-z cases
  // show that "conversation" appears only above 50 characters, and not when another topic already
  // matched, as with " birthday".
  for (const auto& [message, topics] : cases) {
    size_t before = store->agents["a"].memories.size();
    Json r = desk.auto_remember("a", message);
    std::vector<std::string> got;
    for (const Json& f : r["facts"]) {
      got.push_back(f["topic"]);
      // Every fact restates the whole message, not a piece of it.
      EXPECT_EQ(f["lossless_restatement"], message);
    }
    EXPECT_EQ(got, topics) << message;
    EXPECT_EQ(r["extracted_facts"], topics.size());
    EXPECT_EQ(r["stored"], !topics.empty());
    EXPECT_EQ(store->agents["a"].memories.size() - before, topics.size()) << message;
  }
  // This message gives two facts: "preferences" as semantic first, then an episodic one.
  Json r = desk.auto_remember("a", "I like tea at the meeting");
  EXPECT_EQ(vm::json_dumps(r["facts"][0]),
            "{\"lossless_restatement\": \"I like tea at the meeting\", \"topic\": \"preferences\", "
            "\"keywords\": [\"preference\", \"like\", \"preference\"], \"memory_type\": \"semantic\"}");
  EXPECT_EQ(r["facts"][1]["memory_type"], "episodic");
  // Stored through add_memory: the restatement is also the content.
  const auto& m = store->added_memories.back();
  EXPECT_EQ(m.content, Json("I like tea at the meeting"));
  EXPECT_EQ(m.memory_type, Json("episodic"));
  EXPECT_EQ(m.importance, Json(0.5));
  // Exactly 50 characters is not enough, and the empty result keeps this key order.
  EXPECT_EQ(vm::json_dumps(desk.auto_remember("a", fifty)),
            "{\"status\": \"OK\", \"extracted_facts\": 0, \"facts\": [], \"stored\": false}");
}

// Confidence is compared as dumped text, so the exact double is pinned. It goes 0.1, 0.4, 0.7 and
// 0.9999999999999999 as kinds are added, and "1.0" with four. "Whatever you say" counts as a
// preference here, although auto_remember gave it no topic.
TEST(SessiondeskRemember, ShouldRememberKindsAndConfidence) {
  const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
      {"", {}, "0.1"},
      {"Whatever you say", {"preference"}, "0.4"},
      {"Hello, I am", {"personal_info"}, "0.4"},
      {"My name is Ana, I like chess", {"personal_info", "preference"}, "0.7"},
      {"My name is Ana, I like chess, remember it",
       {"personal_info", "preference", "explicit_memory"},
       "0.9999999999999999"},
      {"My name is Ana, I like chess at work, remember it",
       {"personal_info", "preference", "explicit_memory", "work_context"},
       "1.0"},
  };
  for (const auto& [message, kinds, confidence] : cases) {
    Json r = Sessiondesk::should_remember(message);
    std::vector<std::string> got;
    for (const Json& rec : r["recommendations"]) got.push_back(rec["type"]);
    EXPECT_EQ(got, kinds) << message;
    EXPECT_EQ(vm::json_dumps(r["confidence"]), confidence) << message;
    EXPECT_EQ(r["should_remember"], !kinds.empty());
  }
  // Pins the exact recommendation object, with type before reason.
  EXPECT_EQ(vm::json_dumps(Sessiondesk::should_remember("remember")["recommendations"]),
            "[{\"type\": \"explicit_memory\", \"reason\": \"User explicitly asked to remember\"}]");
}

TEST(SessiondeskChecks, PreResponseReminders) {
  const std::string recall = "Check memory before answering - user might be asking about stored info";
  const std::string correction = "User might be correcting previous information - update memory if needed";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"What? No, that is wrong", {recall, correction}},
      {"That was incorrect", {correction}},
      {"No that is fine", {}},
      {"Tell me again", {recall}},
      {"", {}},
  };
  // check_memory is true for every message, even an empty one. The length is counted in code
  // points through cp_len.
  for (const auto& [message, want] : cases) {
    Json r = Sessiondesk::pre_response_check(message);
    EXPECT_EQ(r["reminders"], Json(want)) << message;
    EXPECT_EQ(r["check_memory"], true);
    EXPECT_EQ(r["user_message_length"], vm::cp_len(message));
  }
  // Two characters, each two bytes in UTF-8, count as 2, not 4.
  EXPECT_EQ(Sessiondesk::pre_response_check("ÀÉ")["user_message_length"], 2);
}

TEST_F(SessiondeskTest, MissingSomethingAndHints) {
  // With no agent the check makes no store call, as the next line confirms.
  EXPECT_EQ(vm::json_dumps(desk.am_i_missing_something("fine", std::nullopt)),
            "{\"status\": \"OK\", \"warnings\": [], \"has_issues\": false}");
  EXPECT_TRUE(store->calls.empty());
  add("a", 5);
  // A question gives only the question warning, even with memories stored.
  Json r = desk.am_i_missing_something("memory?", "a");
  EXPECT_EQ(r["warnings"], Json::array({"You're about to ask a question - did you check memory first?"}));
  r = desk.am_i_missing_something("memory", "a");
  // Five memories are stored, but the warning reports 3.
  EXPECT_EQ(r["warnings"], Json::array({"Found 3 potentially relevant memories - consider referencing them"}));
  EXPECT_EQ(r["has_issues"], true);

  // Builds the stats answer the fake returns, so each call sees chosen counts.
  auto hints = [&](int total, int episodic, int semantic, int checkpoints) {
    store->stats_answer = Json::parse(
        "{\"memories\": {\"total\": " + std::to_string(total) + ", \"episodic\": " + std::to_string(episodic) +
        ", \"semantic\": " + std::to_string(semantic) + "}, \"checkpoints\": " + std::to_string(checkpoints) + "}");
    return desk.get_memory_hints("a")["suggestions"];
  };
  // An empty store gets both the "start remembering" and the checkpoint suggestions.
  EXPECT_EQ(hints(0, 0, 0, 0), Json::array({"No memories stored yet - start by remembering user preferences",
                                            "Create checkpoints to track conversation milestones"}));
  // Two episodic against one semantic, with a checkpoint present, gives only the extraction hint.
  EXPECT_EQ(hints(3, 2, 1, 1), Json::array({"Consider extracting semantic facts from episodic memories"}));
}

TEST_F(SessiondeskTest, SearchKeepsTheLastTenQueries) {
  // Without an open session, the query is searched but not recorded.
  desk.search_memory("a", "q", 5);  // no session: nothing recorded
  desk.session_start("a", false);
  for (int i = 0; i < 12; ++i) desk.search_memory("a", "q" + std::to_string(i), 5);
  auto s = desk.sessions()[0];
  ASSERT_EQ(s.recent_queries.size(), 10u);
  // Twelve queries keep the last ten, q2 to q11, oldest first.
  EXPECT_EQ(s.recent_queries.front(), "q2");
  EXPECT_EQ(s.recent_queries.back(), "q11");
  Json r = desk.search_memory("b", "memory", 5);
  EXPECT_EQ(vm::json_dumps(r), "{\"status\": \"OK\", \"results\": [], \"count\": 0, \"query\": \"memory\"}");
}

TEST_F(SessiondeskTest, ContextAnswerUsesRestatementForContextAndContentForSources) {
  store->put("a", "memories", Json::parse(R"({"id": "m1", "content": "", "lossless_restatement": ""})"));
  store->put("a", "memories",
             Json::object({{"id", "m2"}, {"content", std::string(250, 'c')}, {"lossless_restatement", "restated"}}));
  // The fake searches restatements: query "" matches both.
  Json r = desk.get_context_answer("a", "");
  // Context takes lossless_restatement, and m1's empty one is left out, while sources count both
  // memories.
  EXPECT_EQ(r["context"], Json::array({"restated"}));
  EXPECT_EQ(r["source_count"], 2);
  EXPECT_EQ(r["sources"][0], Json::parse(R"({"id": "m1", "content": ""})"));
  // Source content is the content field cut from 250 to 100 characters.
  EXPECT_EQ(r["sources"][1]["content"], std::string(100, 'c'));
}

// Pages come from the whole filtered list: every page past the first is
// filled and the total counts every match.
TEST_F(SessiondeskTest, ListMemoriesPagesOverAllMemories) {
  add("a", 50);
  Json r = desk.list_memories("a", 5, 10, std::nullopt, std::nullopt);
  ASSERT_EQ(r["memories"].size(), 5u);
  // Newest first: with 50 memories and offset 10, the first shown is memory 50 - 1 - 10 = 39.
  EXPECT_EQ(r["memories"][0]["content"], "memory 39");
  EXPECT_EQ(r["total"], 50);
  EXPECT_EQ(r["offset"], 10);
  EXPECT_EQ(r["limit"], 5);

  for (int i = 0; i < 30; ++i) {
    Json m = Json::object({{"id", "p" + std::to_string(i)},
                           {"topic", i % 2 ? "Work" : "home"},
                           {"persons", Json::array({"Alice", "Bob"})},
                           {"created_at", "2026"}});
    store->put("a", "memories", m);
  }
  r = desk.list_memories("a", 4, 12, "WORK", std::nullopt);
  // The topic filter ignores case: "WORK" matches the 15 "Work" memories. At offset 12, only 3 of
  // them remain for a limit of 4.
  EXPECT_EQ(r["total"], 15);
  ASSERT_EQ(r["memories"].size(), 3u);
  // The person filter ignores case: "ali" matches Alice in all 30 memories.
  r = desk.list_memories("a", 100, 0, std::nullopt, "ali");
  EXPECT_EQ(r["total"], 30);
  // Matches the persons list as one text, across the quote, comma and space between two names.
  EXPECT_EQ(desk.list_memories("a", 100, 0, std::nullopt, "e', 'b")["total"], 30);  // spans two names
  // Empty filters filter nothing: 50 added plus 30 put gives 80.
  EXPECT_EQ(desk.list_memories("a", 100, 0, "", "")["total"], 80);
}

TEST_F(SessiondeskTest, MemorySummaryGroupsByTopic) {
  for (int i = 0; i < 5; ++i)
    store->put("a", "memories",
               Json::object({{"id", std::to_string(i)},
                             {"topic", "work"},
                             {"lossless_restatement", "w" + std::to_string(i)},
                             {"created_at", "2025-01-0" + std::to_string(i + 1)}}));
  store->put(
      "a", "memories",
      Json::object({{"id", "x"}, {"topic", ""}, {"content", std::string(120, 'x')}, {"created_at", "2025-02-01"}}));
  store->put("a", "memories", Json::object({{"id", "y"}, {"content", "untitled"}, {"created_at", "2024"}}));
  // Groups run from the newest memory down: x (2025-02-01), then work (newest 2025-01-05), then y
  // (2024). An empty topic keeps its own group, and a missing topic becomes "general". Medium
  // shows at most three memories per group, newest first, cut to 100 characters and followed by
  // "...".
  Json r = desk.memory_summary("a", std::nullopt, "medium");
  EXPECT_EQ(r["summary"], "****: 1 memories\n  - " + std::string(100, 'x') +
                              "...\n**work**: 5 memories\n  - w4...\n  - w3...\n  - w2...\n**general**: 1 memories\n"
                              "  - untitled...");
  EXPECT_EQ(r["topics"], Json::array({"", "work", "general"}));
  EXPECT_EQ(r["total_memories"], 7);
  // Brief keeps the group lines but no memory lines.
  EXPECT_EQ(desk.memory_summary("a", std::nullopt, "brief")["summary"],
            "****: 1 memories\n**work**: 5 memories\n**general**: 1 memories");
  // The filter matches restatement text regardless of case, so "W3" finds only w3.
  EXPECT_EQ(desk.memory_summary("a", "W3", "medium")["total_memories"], 1);
  EXPECT_EQ(desk.memory_summary("a", "topic", "x")["total_memories"], 6);  // a key name keeps those with one
  EXPECT_EQ(vm::json_dumps(desk.memory_summary("none", std::nullopt, "medium")),
            "{\"status\": \"OK\", \"summary\": \"\", \"topics\": [], \"total_memories\": 0}");
}

TEST_F(SessiondeskTest, WhatDoIKnow) {
  for (int i = 0; i < 60; ++i)
    store->put("a", "memories",
               Json::object({{"id", std::to_string(i)},
                             {"topic", i % 3 ? "t" : ""},
                             {"persons", Json::array({i % 2 ? "Ana" : "ana"})},
                             {"lossless_restatement", std::string(250, 'a' + i % 26)},
                             {"created_at", "2025-" + std::to_string(1000 + i)}}));
  Json r = desk.what_do_i_know("a");
  // Sixty memories were put, but only 50 are read.
  EXPECT_EQ(r["total_memories"], 50);
  // Names are kept apart by case, so "Ana" and "ana" both appear. Empty topics are left out of
  // topics.
  EXPECT_EQ(r["known_persons"], Json::array({"Ana", "ana"}));
  EXPECT_EQ(r["topics"], Json::array({"t"}));
  ASSERT_EQ(r["recent_context"].size(), 5u);
  // Newest first: memory 59 is made of the letter 'a' + 59 % 26 = 'h', cut to 100 characters.
  EXPECT_EQ(r["recent_context"][0], std::string(100, 'a' + 59 % 26));
  EXPECT_EQ(
      vm::json_dumps(desk.what_do_i_know("none")),
      "{\"status\": \"OK\", \"total_memories\": 0, \"known_persons\": [], \"topics\": [], \"recent_context\": []}");
  // A null restatement makes what_do_i_know throw instead of skipping the memory.
  store->put("b", "memories", Json::object({{"lossless_restatement", nullptr}}));
  EXPECT_THROW(desk.what_do_i_know("b"), vm::Error);
}

TEST_F(SessiondeskTest, PassThroughs) {
  Json listing = desk.list_dir("a", "");
  EXPECT_EQ(listing["path"], "");
  // An agent with no memories still lists five nodes at the root.
  EXPECT_EQ(listing["count"], 5);
  EXPECT_EQ(listing["nodes"].size(), 5u);
  EXPECT_EQ(vm::json_dumps(desk.read_file("a", "context/episodic/x_1.json")),
            "{\"status\": \"ERROR\", \"error\": \"File not found\"}");
  add("a", 1);
  std::string name = desk.list_dir("a", "context/episodic")["nodes"][0]["name"];
  // A leading slash still finds the file, and the path is echoed back as given.
  Json file = desk.read_file("a", "/context/episodic/" + name);
  std::vector<std::string> keys;
  for (auto& [k, v] : file.items()) keys.push_back(k);
  // The key order of the read result is part of what is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "path", "content", "metadata", "type"}));
  EXPECT_EQ(file["path"], "/context/episodic/" + name);

  EXPECT_EQ(desk.import_memories("a", Json::object(), "append")["status"], "success");
  // The fake records the import mode in its call name.
  EXPECT_EQ(store->calls.back(), "import_memories:append");
  store->stats_answer = Json::array();
  // A stats answer that is an array makes the call throw, while a null answer is returned as null.
  EXPECT_THROW(desk.get_agent_stats("a"), vm::Error);
  store->stats_answer = nullptr;
  EXPECT_TRUE(desk.get_agent_stats("a").is_null());
}

}  // namespace

namespace {

// The calls a session makes, serialised, so threads share one fake store.
class LockedRecall : public FakeRecall {
 public:
  // One mutex for every wrapped call. These five cover what the threads below call: session_start
  // (ensure_agent, list_memories, log_activity), search_memory and create_checkpoint.
  std::mutex m;
  void ensure_agent(const std::string& a) override {
    std::lock_guard<std::mutex> g(m);
    FakeRecall::ensure_agent(a);
  }
  Json list_memories(const std::string& a, const std::optional<std::string>& f, int64_t limit,
                     int64_t offset) override {
    std::lock_guard<std::mutex> g(m);
    return FakeRecall::list_memories(a, f, limit, offset);
  }
  void log_activity(const std::string& a, const std::string& t, const std::string& x, const std::string& r,
                    const std::string& id, const std::string& at, const std::string& ai) override {
    std::lock_guard<std::mutex> g(m);
    FakeRecall::log_activity(a, t, x, r, id, at, ai);
  }
  Json search_memory(const std::string& a, const std::string& q, int64_t k) override {
    std::lock_guard<std::mutex> g(m);
    return FakeRecall::search_memory(a, q, k);
  }
  Json create_checkpoint(const std::string& a, const std::string& n, const std::string& t, const std::string& d,
                         const Json& md) override {
    std::lock_guard<std::mutex> g(m);
    return FakeRecall::create_checkpoint(a, n, t, d, md);
  }
};

// Threads opening, using and closing sessions, some on one shared agent:
// every session ends with its own checkpoint and none is left open.
TEST(SessiondeskThreads, SessionsFromManyThreads) {
  auto store = std::make_shared<LockedRecall>();
  Sessiondesk desk(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads, four of them, share one agent, and each even thread has its own.
      const std::string agent = t % 2 ? "shared" : "agent" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        desk.session_start(agent, true);
        desk.search_memory(agent, "q", 3);
        // Odd threads end with no summary and no key points, so they make no checkpoint. Even
        // threads pass "s" and make one each round.
        desk.session_end(agent, t % 2 ? std::optional<std::string>() : std::optional<std::string>("s"), std::nullopt);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(desk.sessions().empty());
  // Only the even threads' agents are checked: 50 rounds give 50 checkpoints each.
  for (int t = 0; t < 8; t += 2) EXPECT_EQ(store->agents["agent" + std::to_string(t)].checkpoints.size(), 50u);
  // 200 = 4 shared threads × 50 rounds, one log entry per round on the shared agent.
  EXPECT_EQ(store->agents["shared"].logs.size(), 200u);
}

}  // namespace
